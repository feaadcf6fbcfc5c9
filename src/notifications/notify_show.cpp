/*
 * Checks and cleans a notification request, then shows it on a detached thread, which may stay to
 * wait for the click. The shared `waiting` counter limits how many threads wait: a slot is taken
 * before the thread starts and given back by the thread, or by the caller when the thread cannot
 * start. Callers learn of a refused request or a failed thread start; later failures go to the
 * log.
 */
#include "notifications/notify_show.hpp"

#include <pthread.h>

#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "notifications/clean_text.hpp"
#include "notifications/notification_click.hpp"

namespace velmo::notifications {
namespace {

constexpr std::size_t kTitleCharacters = 200;
constexpr std::size_t kBodyCharacters = 500;
constexpr std::size_t kBodyLines = 3;
constexpr std::size_t kTargetBytes = 512;

// An in-app path: "/" first, never "//" (which would name another host), a small safe alphabet.
bool is_valid_target(std::string_view target) {
  // "/" and "/mail/42?x=1" pass; "", "mail", "//host" and a path with a space or "#" do not.
  // Escapes such as "%2F" are not decoded.
  if (target.empty() || target.size() > kTargetBytes || target[0] != '/') return false;
  if (target.size() > 1 && target[1] == '/') return false;
  constexpr std::string_view kMarks = "/-_.~%?=&";
  for (char c : target) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Keeps the first kBodyLines lines that still have text after cleaning: "Hi\n\n there \nx\ny"
// gives "Hi\nthere\nx". Lines are cleaned one by one because clean_text would turn the breaks into
// spaces.
std::string clean_body(std::string_view body) {
  std::string joined;
  std::size_t lines = 0;
  for (std::size_t start = 0; start <= body.size() && lines < kBodyLines;) {
    auto end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    auto line = clean_text(body.substr(start, end - start), kBodyCharacters);
    start = end + 1;
    if (line.empty()) continue;
    if (lines++ > 0) joined += '\n';
    joined += line;
  }
  // Three full lines with their breaks come to 1502 characters, so the whole is cut once more.
  return cut_text(joined, kBodyCharacters);
}

// What one notification thread owns.
struct ToastJob {
  std::unique_ptr<ShownToast> shown;
  Click click;
  bool holds_slot = false;
  framework::AppHandle* app = nullptr;
  std::shared_ptr<Clicks> clicks;
  std::atomic<std::uint64_t>* waiting = nullptr;
};

void wait_for_click(ToastJob job) noexcept {
  try {
    // Without a slot the toast is shown, but its click is not awaited.
    if (job.holds_slot && job.shown->wait() == ToastResponse::Clicked)
      on_notification_click(*job.app, *job.clicks, std::move(job.click));
  } catch (...) {  // a bug; must not end the process from a detached thread
    log_error("could not show a notification: internal error");
  }
  // Released before the slot, so the counter covers the toast's resources too.
  job.shown.reset();
  if (job.holds_slot) job.waiting->fetch_sub(1);
}

}  // namespace

Result<Toast> prepare_toast(const NotificationRequest& request, std::string app_name,
                            std::optional<std::string> app_id) {
  if (!is_valid_account_id(request.account_id)) return Error{"invalid account"};
  if (request.target && !is_valid_target(*request.target)) return Error{"invalid target"};
  Toast toast;
  toast.summary = clean_text(request.title, kTitleCharacters);
  // Tested after cleaning, so a title of nothing but spaces is refused as well.
  if (toast.summary.empty()) return Error{"a notification needs a title"};
  toast.body = clean_body(request.body);
  toast.app_name = std::move(app_name);
  toast.app_id = std::move(app_id);
  return toast;
}

// Returns without waiting for the toast, so success means only that the thread started. The layer,
// the app and the counter are borrowed by address and must outlive that thread; the job shares
// ownership of `clicks`.
Result<void> notify_show(const NotifyTargets& targets, const NotificationRequest& request) {
  auto toast = VELMO_TRY(prepare_toast(request, targets.app_name, targets.app_id));
  // fetch_add returns the count before this call, so 0 to kMaxWaitingNotifications - 1 win a slot.
  // Otherwise the increment is undone at once.
  const bool holds_slot = targets.waiting.fetch_add(1) < kMaxWaitingNotifications;
  if (!holds_slot) targets.waiting.fetch_sub(1);

  // The show itself runs on the thread too: it is a bus round trip, and the main thread answers.
  auto run = [toast = std::move(toast),
              job = ToastJob{nullptr, Click{request.account_id, request.target}, holds_slot, &targets.app,
                             targets.clicks, &targets.waiting},
              &layer = targets.layer]() mutable noexcept {
    // Linux accepts at most 15 characters here.
    pthread_setname_np(pthread_self(), "notification");
    auto shown = [&]() noexcept -> Result<std::unique_ptr<ShownToast>> {
      try {
        return layer.show(toast);
      } catch (...) {
        return Error{"internal error"};
      }
    }();
    if (!shown.ok()) {
      log_error("could not show a notification: ", shown.error().message);
      if (job.holds_slot) job.waiting->fetch_sub(1);
      return;
    }
    job.shown = shown.release_value();
    wait_for_click(std::move(job));
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& error) {
    if (holds_slot) targets.waiting.fetch_sub(1);
    return Error{std::string("could not show a notification: ") + error.what()};
  }
  return {};
}

// One counter for the whole process, static so that detached threads can still lower it after
// notify_show has returned.
std::atomic<std::uint64_t>& waiting_notifications() {
  static std::atomic<std::uint64_t> waiting{0};
  return waiting;
}

}  // namespace velmo::notifications
