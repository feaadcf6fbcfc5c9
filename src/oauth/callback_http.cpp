#include "oauth/callback_http.hpp"

#include <vector>

#include "base/secret.hpp"
#include "i18n/translate.hpp"
#include "url/percent_encoding.hpp"
#include "url/url.hpp"

namespace velmo::oauth {
namespace {

// The code point of the valid UTF-8 sequence at `text[at]`, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  return {
      char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F),
      4};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The words of `line` (valid UTF-8), split at runs of white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < line.size();) {
    const auto [c, length] = decode_at(line, at);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of the callback's query, form-decoded ("+" as a space, percent escapes,
// invalid UTF-8 replaced by U+FFFD) through buffers that are all wiped: it may be the code.
SecretString form_decoded(std::string_view part) {
  std::string bytes;
  bytes.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '+') {
      bytes += ' ';
    } else if (part[i] == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 && hex_value(part[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2]));
      i += 2;
    } else {
      bytes += part[i];
    }
  }
  std::string text;
  text.reserve(bytes.size() * 3);  // an invalid byte becomes the three bytes of U+FFFD: never regrows
  url::append_utf8_replacing_invalid(text, bytes);
  SecretString decoded(text);
  wipe(bytes);
  wipe(text);
  return decoded;
}

}  // namespace

bool head_complete(std::string_view head) {
  return head.find("\r\n\r\n") != std::string_view::npos || head.size() >= kHeadLimit;
}

std::optional<CallbackQuery> read_callback_request(std::string_view head) {
  // Only the request line counts. A line feed cannot be part of a multi-byte sequence, so
  // decoding up to it decodes the same text as decoding the whole head.
  std::string_view raw_line = head.substr(0, head.find('\n'));
  if (raw_line.size() < head.size() && raw_line.ends_with('\r')) raw_line.remove_suffix(1);
  SecretString line;  // holds the code
  {
    std::string decoded;
    decoded.reserve(raw_line.size() * 3);  // U+FFFD for every invalid byte: never regrows
    url::append_utf8_replacing_invalid(decoded, raw_line);
    line = SecretString(decoded);
    wipe(decoded);
  }
  const auto words = words_of(line.view());
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;
  const std::string_view target = words[1];

  // The path is judged by the URL parser; the query (which carries the code) is form-decoded
  // from the target itself, so that no unwiped copy of the code is made. The parser's query
  // encoding is undone by the form decoding, so both read the same pairs.
  const std::size_t path_end = target.find_first_of("?#");
  const auto parsed = url::parse("http://127.0.0.1" + std::string(target.substr(0, path_end)));
  if (!parsed.ok() || parsed.value().pathname() != kCallbackPath) return std::nullopt;

  std::string_view query;
  if (path_end != std::string_view::npos && target[path_end] == '?') {
    query = target.substr(path_end + 1);
    query = query.substr(0, query.find('#'));
  }
  CallbackQuery callback;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const SecretString name = form_decoded(piece.substr(0, eq));
    SecretString value = form_decoded(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (name.view() == "code" && !callback.code)
      callback.code = std::move(value);
    else if (name.view() == "state" && !callback.state)
      callback.state = std::string(value.view());
    else if (name.view() == "error" && !callback.error)
      callback.error = std::string(value.view());
  }
  return callback;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string render_oauth_page(PageOutcome outcome) {
  const bool signed_in = outcome == PageOutcome::SignedIn;
  const std::string title = escape_html(i18n::translate(signed_in ? "oauth.page.title" : "oauth.page.failedTitle"));
  const std::string body = escape_html(i18n::translate(signed_in ? "oauth.page.body" : "oauth.page.failedBody"));
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head><body style=\"font:16px/1.5 system-ui,sans-serif;max-width:32rem;margin:15vh "
         "auto;padding:0 1rem\"><h1 style=\"font-size:1.5rem\">" +
         title + "</h1><p>" + body + "</p></body></html>";
}

std::string http_answer(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out +=
      "\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace velmo::oauth
