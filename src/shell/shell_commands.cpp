/*
 * Answers the commands for the tray setting, web pages, crash reports, pending links, the mailto
 * handler and mail frames. The handlers return their result directly, without a coroutine, and
 * find shared state through the CommandEnv. Those that touch the tray setting or the mail
 * documents themselves take that state's mutex. VELMO_TRY ends a handler early with the error of a
 * failed step, so argument checks come before any change. add_shell_commands ties each handler to
 * its command name.
 */
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api_proxy/origin_rules.hpp"
#include "base/atomic_file.hpp"
#include "links/pending_links.hpp"
#include "mail_frame/mail_frames.hpp"
#include "shell/dispatcher.hpp"
#include "shell/panic_records.hpp"
#include "shell/shell_state.hpp"

namespace velmo::shell {
namespace {

// Releases one reference of a GObject, so it suits GObject instances only, not memory from
// g_malloc. unique_ptr skips the call for a null pointer.
template <class T>
struct GFree {
  void operator()(T* p) const noexcept { g_object_unref(p); }
};
// Takes over a reference the caller already owns; wrapping a borrowed pointer would release it
// once too often.
template <class T>
using GPtr = std::unique_ptr<T, GFree<T>>;

Result<OrderedJson> get_close_to_tray(const CommandArgs&, CommandEnv& env) {
  auto& settings = env.state<ShellState>();
  const std::lock_guard hold(settings.mutex);
  return OrderedJson(settings.close_to_tray);
}

// Writes the settings through "shell-settings.json.tmp" and renames it over the file.
Result<void> save_settings(const std::filesystem::path& path, bool close_to_tray) {
  VELMO_TRY(create_private_folders(path.parent_path()));
  auto temp = path;
  temp += ".tmp";
  const std::string text = settings_text(close_to_tray);
  // Truncation clears what an interrupted save may have left. The mode gives access to the owner
  // alone and takes effect only when the file is created.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error{std::strerror(errno)};
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may take only part of the text, so the loop goes on with the remainder and repeats a
    // call interrupted by a signal.
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in. The code is saved first because
      // close may overwrite errno.
      const int code = written < 0 ? errno : EIO;
      ::close(fd);
      return Error{std::strerror(code)};
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the final
  // name on an incomplete file.
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return Error{std::strerror(code)};
  }
  if (::close(fd) != 0) return Error{std::strerror(errno)};
  // Both names are in one folder, so the rename replaces the file in a single step and a reader
  // sees either the old settings or the new.
  if (::rename(temp.c_str(), path.c_str()) != 0) return Error{std::strerror(errno)};
  return {};
}

Result<OrderedJson> set_close_to_tray(const CommandArgs& args, CommandEnv& env) {
  const bool enabled = VELMO_TRY(args.boolean("enabled"));
  auto& settings = env.state<ShellState>();
  // Held during the disk write too, so two calls cannot write the same temporary file at once, and
  // file and memory end with the same value.
  const std::lock_guard hold(settings.mutex);
  // Without a path the choice still takes effect, but only for this run.
  if (settings.settings_path) {
    auto saved = save_settings(*settings.settings_path, enabled);
    if (!saved.ok()) return Error{"could not save settings: " + saved.error().message};
  }
  // Reached only after a successful save, so a failed one leaves the old value in force.
  settings.close_to_tray = enabled;
  return OrderedJson(nullptr);
}

// The page's policy-violation reports are accepted and dropped: they may quote page content.
Result<OrderedJson> log_csp_violation(const CommandArgs& args, CommandEnv&) {
  (void)VELMO_TRY(args.any("report"));
  return OrderedJson(nullptr);
}

// The service's web pages the program opens in the browser, by exact path.
constexpr std::string_view kWebPages[] = {"/",        "/login",   "/setup",    "/terms",      "/reset",
                                          "/get-app", "/privacy", "/support",  "/settings",   "/onboarding",
                                          "/help/access", "/account/setup"};

// The checks and the final open use the same parsed URL, so the address opened is the one that was
// checked, not the raw argument.
Result<OrderedJson> open_web_page(const CommandArgs& args, CommandEnv& env) {
  const std::string text = VELMO_TRY(args.text("url"));
  auto parsed = url::parse(text);
  if (!parsed.ok()) return Error{"not a URL"};
  const auto& url = parsed.value();
  if (!api_proxy::is_service_origin(url, env.context.service_origin)) return Error{"not a page the app opens"};
  const auto path = url.pathname();
  // Comes before the prefix test below, which by itself would accept a path such as
  // "/settings/../other".
  if (path.find("..") != std::string_view::npos) return Error{"not a page the app opens"};
  const bool listed = std::find(std::begin(kWebPages), std::end(kWebPages), path) != std::end(kWebPages);
  // Anything below "/settings/" passes, while the other pages need an exact match:
  // "/settings/mail" is opened, "/login/mail" is not.
  if (!listed && path.rfind("/settings/", 0) != 0) return Error{"not a page the app opens"};
  VELMO_TRY(env.app.open_url(url.href()));
  return OrderedJson(nullptr);
}

// Hands the stored crash records over and deletes the file, so they are normally reported once.
Result<OrderedJson> take_panic_reports(const CommandArgs&, CommandEnv& env) {
  if (!env.folders.local_data) return OrderedJson::array();
  // Must stay the same name as kFileName in panic_records.cpp, where the records are written.
  const auto file = *env.folders.local_data / "panics.json";
  const auto records = read_panic_records(file);
  std::error_code ignored;
  // Also removes a malformed file, which gave no records. If removal fails, the error is ignored
  // and the next call returns the same records again.
  std::filesystem::remove(file, ignored);
  OrderedJson list = OrderedJson::array();
  for (const auto& record : records) list.push_back(write_panic_record(record));
  return list;
}

Result<OrderedJson> take_pending_links(const CommandArgs&, CommandEnv& env) {
  return OrderedJson(links::take_pending_links(env.state<links::PendingLinks>()));
}

std::string desktop_entry_id(const config::Context& context) { return context.app_id + ".desktop"; }

Result<OrderedJson> mail_handler_status(const CommandArgs&, CommandEnv& env) {
  GPtr<GAppInfo> handler(g_app_info_get_default_for_uri_scheme("mailto"));
  // Null when no handler is set, and also when the handler has no desktop entry id.
  const char* id = handler ? g_app_info_get_id(handler.get()) : nullptr;
  // The null test must come first, as comparing a std::string with a null pointer is undefined.
  const bool is_default = id != nullptr && desktop_entry_id(env.context) == id;
  return OrderedJson{{"isDefault", is_default}};
}

// There is no settings page to send the user to here: the request makes our desktop entry the
// default mailto handler directly.
Result<OrderedJson> mail_handler_request(const CommandArgs&, CommandEnv& env) {
  const auto id = desktop_entry_id(env.context);
  GPtr<GDesktopAppInfo> entry(g_desktop_app_info_new(id.c_str()));
  if (!entry) return Error{"the desktop entry " + id + " is not installed"};
  GError* raw = nullptr;
  // This is the content type GLib looks up for the "mailto" scheme, so mail_handler_status sees
  // the change.
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(entry.get()), "x-scheme-handler/mailto", &raw)) {
    // Copies the text before g_clear_error frees it.
    std::string message = raw ? raw->message : "could not set the default mail handler";
    g_clear_error(&raw);
    return Error{std::move(message)};
  }
  return OrderedJson(nullptr);
}

// 25 × 1024 × 1024 bytes, or 25 MiB, measured on the encoded text and not in characters.
constexpr std::size_t kMaxMailDocumentBytes = 26'214'400;
// Together with the size limit this bounds the documents held to 16 × 25 MiB = 400 MiB.
constexpr std::size_t kMaxMailDocuments = 16;

Result<OrderedJson> mail_frame_open(const CommandArgs& args, CommandEnv& env) {
  std::string document = VELMO_TRY(args.text("document"));
  if (document.size() > kMaxMailDocumentBytes) return Error{"message too large to display"};
  auto& frames = env.state<mail_frame::MailFrames>();
  const std::lock_guard hold(frames.mutex);
  // Counts up under the lock and is not lowered on close, so the id of a closed frame does not
  // come to name a newer document.
  const std::uint64_t id = ++frames.last_id;
  // Makes room before adding: with 16 held, the oldest goes and the count stays at 16, even if its
  // frame is still open.
  if (frames.documents.size() >= kMaxMailDocuments) frames.documents.pop_front();
  frames.documents.push_back({id, std::move(document)});
  // Sent as text because a JavaScript number is exact only up to 2^53.
  return OrderedJson(std::to_string(id));
}

// "+digits" or "digits" without overflow; anything else is no id.
std::optional<std::uint64_t> parse_frame_id(std::string_view text) {
  // Drops a single sign, so "+7" gives 7 while "++7" fails at the second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
    // still fits and gives UINT64_MAX; a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<OrderedJson> mail_frame_close(const CommandArgs& args, CommandEnv& env) {
  const std::string text = VELMO_TRY(args.text("id"));
  auto& frames = env.state<mail_frame::MailFrames>();
  // An id that is malformed or already closed is not an error: nothing is removed and the answer
  // is the same null.
  if (const auto id = parse_frame_id(text)) {
    const std::lock_guard hold(frames.mutex);
    std::erase_if(frames.documents, [&](const auto& d) { return d.id == *id; });
  }
  return OrderedJson(nullptr);
}

}  // namespace

void add_shell_commands(HandlerTable& table) {
  table.add("get_close_to_tray", &get_close_to_tray);
  table.add("set_close_to_tray", &set_close_to_tray);
  table.add("log_csp_violation", &log_csp_violation);
  table.add("open_web_page", &open_web_page);
  table.add("take_panic_reports", &take_panic_reports);
  table.add("take_pending_links", &take_pending_links);
  table.add("mail_handler_status", &mail_handler_status);
  table.add("mail_handler_request", &mail_handler_request);
  table.add("mail_frame_open", &mail_frame_open);
  table.add("mail_frame_close", &mail_frame_close);
}

}  // namespace velmo::shell
