/*
 * Keeps the most recent mail documents in memory and serves them by number to the web view's
 * frames. open_mail_frame stores a document and returns its id, which a later request names in its
 * path; serve_mail_frame checks the caller, method and path before it looks the id up. Opening,
 * closing and serving share the list under one mutex, while ids and URIs are parsed outside it.
 */
#include "mail_frame/mail_frames.hpp"

#include <algorithm>
#include <limits>

#include "config/main_label.hpp"
#include "url/url.hpp"

namespace velmo::mail_frame {
namespace {

// Longer than any URI that names a frame; refused before it is parsed.
constexpr std::size_t kMaxUriBytes = 4096;

// The id the path names: every leading "/" is dropped and the host is not looked at, so "/7",
// "//7", "/+7" and "/007" all name frame 7.
std::optional<std::uint64_t> frame_id_of(std::string_view uri) {
  if (uri.size() > kMaxUriBytes) return std::nullopt;
  auto parsed = url::parse(uri);
  if (!parsed.ok()) return std::nullopt;
  auto path = parsed.value().pathname();
  // A path of slashes alone gives npos, which min turns into the full size; the path is then empty
  // and parse_frame_id refuses it.
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  return parse_frame_id(path);
}

}  // namespace

std::optional<std::uint64_t> parse_frame_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161 a last digit
    // 5 gives exactly 2^64-1 and passes; with 6 the limit is one lower and the text is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::uint64_t> open_mail_frame(MailFrames& frames, std::string document) {
  if (document.size() > kMaxDocumentBytes) return Error{"message too large to display"};
  const std::lock_guard hold(frames.mutex);
  const std::uint64_t id = ++frames.last_id;
  // Room is made before the push, so the list never exceeds kMaxFrames: the 17th open drops the
  // oldest, whose id then answers 404.
  if (frames.frames.size() >= kMaxFrames) frames.frames.pop_front();
  frames.frames.push_back(MailFrame{id, std::move(document)});
  return id;
}

void close_mail_frame(MailFrames& frames, std::string_view id_text) {
  const auto id = parse_frame_id(id_text);
  if (!id) return;
  const std::lock_guard hold(frames.mutex);
  std::erase_if(frames.frames, [&](const MailFrame& frame) { return frame.id == *id; });
}

FrameAnswer mail_frame_status(int status) {
  FrameAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

FrameAnswer serve_mail_frame(MailFrames& frames, std::string_view web_view_label, std::string_view method,
                             std::string_view uri) {
  // The label is checked first, so another view gets 403 whatever its method or path and cannot
  // tell which ids are held.
  if (web_view_label != config::kMainLabel) return mail_frame_status(403);
  if (method != "GET") return mail_frame_status(405);
  const auto id = frame_id_of(uri);
  if (!id) return mail_frame_status(404);

  // The body is filled under the lock because another thread may erase the frame as soon as it is
  // released.
  FrameAnswer answer;
  {
    const std::lock_guard hold(frames.mutex);
    const auto found =
        std::find_if(frames.frames.begin(), frames.frames.end(), [&](const MailFrame& f) { return f.id == *id; });
    if (found == frames.frames.end()) return mail_frame_status(404);
    answer.body = found->document;  // the one copy; from here on it is only moved
  }
  answer.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", std::string(kFramePolicy)},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-DNS-Prefetch-Control", "off"},
  };
  return answer;
}

}  // namespace velmo::mail_frame
