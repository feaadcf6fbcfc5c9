#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace velmo::mail_frame {

inline constexpr std::size_t kMaxDocumentBytes = 26'214'400;
inline constexpr std::size_t kMaxFrames = 16;

// The policy every served document runs under: inline styles, embedded images and fonts, and
// images through the image proxy; no script, frame, form, base URL or other remote load. The
// sandbox gives the document an origin of its own and lets its links open windows. The proxy is
// reached as "mailimg:" only: here "http://mailimg.localhost" would be plain http to this machine.
inline constexpr std::string_view kFramePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data: mailimg:; "
    "font-src data:; base-uri 'none'; form-action 'none'; sandbox allow-popups allow-popups-to-escape-sandbox";

struct MailFrame {
  std::uint64_t id = 0;
  std::string document;  // the HTML as the interface sent it
};

// The mail documents the interface's frames may load. One lock guards both fields, held only for
// one list operation or the copy of one document.
struct MailFrames {
  std::mutex mutex;
  std::deque<MailFrame> frames;  // oldest at the front, at most kMaxFrames
  std::uint64_t last_id = 0;     // ids are never reused within a run; the first is 1
};

// A frame id: an optional "+" and one or more ASCII digits, leading zeros allowed, at most 2^64-1.
std::optional<std::uint64_t> parse_frame_id(std::string_view text);

// Stores `document` under a fresh id, pushing out the oldest when kMaxFrames are held. Too large
// a document is refused with "message too large to display" and uses up no id.
Result<std::uint64_t> open_mail_frame(MailFrames& frames, std::string document);

// Forgets the frame the id text names; a malformed or unknown id changes nothing.
void close_mail_frame(MailFrames& frames, std::string_view id_text);

struct FrameAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
};

// A bodiless answer with only Cache-Control "no-store".
FrameAnswer mail_frame_status(int status);

// Answers one request of the frame scheme at once: 403 for a view other than "main", 405 for a
// method other than GET, 404 for a path that names no held frame, else 200 with a copy of the
// document (the stored one stays for later loads) under kFramePolicy.
FrameAnswer serve_mail_frame(MailFrames& frames, std::string_view web_view_label, std::string_view method,
                             std::string_view uri);

}  // namespace velmo::mail_frame
