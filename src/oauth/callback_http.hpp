#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace velmo::oauth {

inline constexpr std::string_view kCallbackPath = "/oauth/callback";

// One read of a callback connection takes at most this much; reading stops once the head holds
// an empty line, or this many bytes without one (so a head is at most kHeadLimit + kReadChunk - 1).
inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kHeadLimit = 8192;

// Whether `head`, the bytes read so far, is complete enough to judge.
bool head_complete(std::string_view head);

// The query of a GET of the callback path: each parameter's first value, form-decoded.
struct CallbackQuery {
  std::optional<SecretString> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// Judges a request head by its request line: a GET (exactly so) whose target, after
// "http://127.0.0.1", parses as a URL with the callback path. None for anything else, which is
// answered "404 Not Found".
std::optional<CallbackQuery> read_callback_request(std::string_view head);

// `text` with "&", "<" and ">" written as character references.
std::string escape_html(std::string_view text);

// The page shown in the browser after the callback, in the built-in texts.
enum class PageOutcome { Failed, SignedIn };
std::string render_oauth_page(PageOutcome outcome);

// The whole HTTP answer: `status` ("200 OK"), the fixed headers of the callback page, `body`.
std::string http_answer(std::string_view status, std::string_view body);

}  // namespace velmo::oauth
