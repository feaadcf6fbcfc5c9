#include "api_proxy/api_proxy.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "api_proxy/origin_rules.hpp"
#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/verify.hpp"

namespace velmo::api_proxy {
namespace {

constexpr std::array<std::string_view, 8> kAllowedHeaders = {"accept",          "content-type",     "authorization",
                                                             "if-none-match",   "x-d1-bookmark",    "x-velmo-account",
                                                             "idempotency-key", "x-velmo-api-level"};
constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};
// The base64 text of a body of the largest size; a longer text cannot decode within the limit.
constexpr std::size_t kMaxBodyText = (kMaxBodyBytes + 2) / 3 * 4;

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

ProxyError refused(std::string text) {
  return {ProxyError::Kind::Refused, std::move(text)};
}

// Removes the call's registration, but only while it is still the call's own: a later call with
// the same id has taken the entry over and must not be aborted by this one's end.
class Registration {
 public:
  Registration(ApiProxy& proxy, std::string id) : m_proxy(proxy), m_id(std::move(id)) {
    if (m_id.empty()) return;
    std::shared_ptr<CancelSignal> previous;
    {
      const std::lock_guard hold(m_proxy.mutex);
      auto& slot = m_proxy.in_flight[m_id];
      previous = std::exchange(slot, m_signal);
    }
    if (previous) previous->cancel();  // outside the lock: cancelling runs the call's stop
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (m_id.empty()) return;
    std::shared_ptr<CancelSignal> own;
    {
      const std::lock_guard hold(m_proxy.mutex);
      auto found = m_proxy.in_flight.find(m_id);
      if (found != m_proxy.in_flight.end() && found->second == m_signal) {
        own = std::move(found->second);
        m_proxy.in_flight.erase(found);
      }
    }
  }
  const std::shared_ptr<CancelSignal>& signal() const { return m_signal; }

 private:
  ApiProxy& m_proxy;
  std::string m_id;
  std::shared_ptr<CancelSignal> m_signal = std::make_shared<CancelSignal>();
};

ProxyError from_failure(net::Failure failure) {
  switch (failure) {
    case net::Failure::TimedOut:
      return ProxyError{ProxyError::Kind::Network, "timed out"};
    case net::Failure::CouldNotConnect:
      return ProxyError{ProxyError::Kind::Network, "could not connect"};
    case net::Failure::RequestFailed:
      return ProxyError{ProxyError::Kind::Network, "request failed"};
    case net::Failure::TooLarge:
      return ProxyError{ProxyError::Kind::TooLarge, ""};
    case net::Failure::Cancelled:
      return ProxyError{ProxyError::Kind::Aborted, ""};
  }
  return ProxyError{ProxyError::Kind::Network, "request failed"};
}

// Steps 3 to 7 of a call: the checked request, or why it is not sent.
std::variant<net::Request, ProxyError> checked_request(const ApiProxy& proxy, ApiRequest& request) {
  auto url = url::parse(request.url);
  if (!url.ok()) return refused("not a URL");
  if (!is_api_url(url.value(), proxy.service_origin)) return refused("not an API URL");

  net::Request out;
  out.method = request.method;
  std::transform(out.method.begin(), out.method.end(), out.method.begin(), ascii_upper);
  if (std::find(kMethods.begin(), kMethods.end(), out.method) == kMethods.end()) return refused("method");
  out.url = url.release_value();  // the checked URL goes out, not the page's text

  // A value with a control byte is kept: the client refuses it when sending, after the checks.
  for (auto& [name, value] : request.headers) {
    if (name.empty()) continue;
    std::string lower = ascii_lowered(name);
    if (std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), lower) == kAllowedHeaders.end()) continue;
    out.headers.emplace_back(std::move(lower), std::move(value));
  }

  if (request.body) {
    // Bounded before decoding; a text this long cannot decode within the limit.
    if (request.body->size() > kMaxBodyText) return ProxyError{ProxyError::Kind::TooLarge, ""};
    auto decoded = base64_decode(*request.body);
    sodium_memzero(request.body->data(), request.body->capacity());  // the encoded form of the same bytes
    if (!decoded) return refused("body is not base64");
    if (decoded->size() > kMaxBodyBytes) return ProxyError{ProxyError::Kind::TooLarge, ""};
    out.body = std::move(*decoded);
  }
  return out;
}

bool is_passed_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

ApiResponse response_of(net::Response& answer) {
  ApiResponse out;
  out.status = static_cast<std::uint16_t>(answer.status);
  for (const auto& line : answer.header_lines) {
    const auto [name, value] = net::split_header_line(line);
    std::string lower = ascii_lowered(name);
    if (lower == "set-cookie" || !is_passed_value(value)) continue;
    out.headers.emplace_back(std::move(lower), std::string(value));
  }
  return out;
}

// The end of the string whose opening quote is at `at`: the index of its closing quote, or npos.
// Quotes are found by memchr, long strings at its speed; a quote after an odd run of backslashes
// is escaped and the search goes on past it.
std::size_t string_end(std::string_view text, std::size_t at) {
  const char* const begin = text.data();
  std::size_t from = at + 1;
  while (from < text.size()) {
    const void* found = std::memchr(begin + from, '"', text.size() - from);
    if (found == nullptr) break;
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
    std::size_t run = quote;
    while (run > from && begin[run - 1] == '\\') --run;
    if ((quote - run) % 2 == 0) return quote;
    from = quote + 1;
  }
  return std::string_view::npos;
}

// The bytes the scan stops at outside strings; all others are skipped by one look-up each.
constexpr auto kStructural = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {'"', '{', '}', '[', ']', ','}) table[c] = true;
  return table;
}();

// Whether a top-level member of an object body may be a refresh token to swap: one pass over the
// text that looks only at the keys of the outermost object, with no tree and no allocation. It may
// say yes to a text that is not JSON after all, or to a key written with escapes (the full parse
// then decides); it never says no to a body the swap would change. A text nested deeper than
// `kMaxJsonDepth` is not one the swap would parse.
bool may_hold_refresh_token(std::string_view body) {
  const auto start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || body[start] != '{') return false;
  std::size_t depth = 0;
  bool key_next = false;  // the next string at depth 1 is a key
  bool candidate = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  for (std::size_t i = start; i < body.size(); ++i) {
    while (i < body.size() && !kStructural[bytes[i]]) ++i;
    if (i == body.size()) break;
    switch (body[i]) {
      case '"': {
        const std::size_t end = string_end(body, i);
        if (end == std::string_view::npos) return false;  // not JSON: nothing would change
        if (depth == 1 && key_next) {
          key_next = false;
          const std::string_view key = body.substr(i + 1, end - i - 1);
          const bool escaped = key.find('\\') != std::string_view::npos;
          if (escaped || key == "refreshToken" || key == "refresh_token") {
            const auto value = body.find_first_not_of(" \t\r\n:", end + 1);
            // Only a string value that is not already a handle is swapped.
            if (value != std::string_view::npos && body[value] == '"' && !body.substr(value + 1).starts_with("rth_"))
              candidate = true;
          }
        }
        i = end;
        break;
      }
      case '{':
      case '[':
        if (++depth > kMaxJsonDepth) return false;
        key_next = depth == 1;
        break;
      case '}':
      case ']':
        if (depth == 0) return false;
        --depth;
        break;
      case ',':
        key_next = depth == 1;
        break;
      default:
        break;
    }
  }
  return candidate;
}

}  // namespace

// Standard base64 with padding, by table: an answer body is no secret in the clear that a
// constant-time encoder would guard, and it may be 64 MiB. Each 12 bits take one look-up of
// their two characters; six bytes are read as one word and their eight characters written as one.
std::string encode_answer_body(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Both characters of each 12-bit value, the first in the low byte: stored as a word, they land
  // in text order on a little-endian machine.
  static constexpr auto kPairs = [] {
    std::array<std::uint16_t, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i)
      pairs[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                            static_cast<unsigned char>(kAlphabet[i & 63]) << 8);
    return pairs;
  }();
  static_assert(std::endian::native == std::endian::little);
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* to = out.data();
  std::size_t i = 0;
  // Eight bytes are read for the six used, so the last two of the input stay for the loop below.
  for (; i + 8 <= bytes.size(); i += 6, to += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, in + i, sizeof word);
    word = __builtin_bswap64(word);  // the first byte on top: its bits come first
    const std::uint64_t chars =
        std::uint64_t{kPairs[(word >> 52) & 4095]} | std::uint64_t{kPairs[(word >> 40) & 4095]} << 16 |
        std::uint64_t{kPairs[(word >> 28) & 4095]} << 32 | std::uint64_t{kPairs[(word >> 16) & 4095]} << 48;
    std::memcpy(to, &chars, sizeof chars);
  }
  for (; i + 3 <= bytes.size(); i += 3, to += 4) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    const std::uint32_t chars = std::uint32_t{kPairs[group >> 12]} | std::uint32_t{kPairs[group & 4095]} << 16;
    std::memcpy(to, &chars, sizeof chars);
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (left == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    to[0] = kAlphabet[group >> 18];
    to[1] = kAlphabet[(group >> 12) & 63];
    if (left == 2) to[2] = kAlphabet[(group >> 6) & 63];
  }
  return out;
}

// Replaces the top-level refresh tokens of a 2xx JSON object answer by handles. The body is
// rewritten (and its length header dropped) only when a member was replaced.
void swap_refresh_tokens(RefreshHandles& handles, ApiResponse& response, std::string& body) {
  if (!may_hold_refresh_token(body)) return;
  // The scan has bounded the depth. A plain parse: the callback parse that bounds it otherwise
  // costs time in the square of an object's member count.
  auto value = std::make_optional(Json::parse(body, nullptr, /*allow_exceptions=*/false));
  if (value->is_discarded() || !value->is_object()) return;
  bool replaced = false;
  for (const char* name : {"refreshToken", "refresh_token"}) {
    auto member = value->find(name);
    if (member == value->end() || !member->is_string()) continue;
    auto& token = member->get_ref<std::string&>();
    if (token.starts_with("rth_")) continue;
    SecretString secret(token);
    std::fill(token.begin(), token.end(), '\0');
    *member = handles.store(std::move(secret));
    replaced = true;
  }
  if (!replaced) return;
  std::fill(body.begin(), body.end(), '\0');  // it held the tokens
  body = to_compact_json(*value);
  std::erase_if(response.headers, [](const auto& pair) { return !keeps_response_header(pair.first); });
}

std::string debug_form(const ProxyError& error) {
  switch (error.kind) {
    case ProxyError::Kind::Refused:
      return "Refused(\"" + error.text + "\")";
    case ProxyError::Kind::Network:
      return "Network(\"" + error.text + "\")";
    case ProxyError::Kind::TooLarge:
      return "TooLarge";
    case ProxyError::Kind::Aborted:
      return "Aborted";
  }
  return "Aborted";
}

std::string error_text(const ProxyError& error) {
  switch (error.kind) {
    case ProxyError::Kind::Refused:
      return "refused: " + error.text;
    case ProxyError::Kind::Network:
      return "network: " + error.text;
    case ProxyError::Kind::TooLarge:
      return "too-large";
    case ProxyError::Kind::Aborted:
      return "aborted";
  }
  return "aborted";
}

net::ClientOptions api_client_options(std::string_view version) {
  net::ClientOptions options;
  options.user_agent = "VelmoMailDesktop/" + std::string(version) + " (linux)";
  options.protocols = "https";
  options.proxy = net::ProxyPolicy::FromEnvironment;
  options.connect_timeout = std::chrono::seconds(15);
  options.total_timeout = std::chrono::seconds(60);
  options.max_response_bytes = kMaxBodyBytes;
  return options;
}

boost::asio::awaitable<ProxyOutcome> proxy_fetch(ApiProxy& proxy, ApiRequest request) {
  const Registration registration(proxy, std::move(request.id));
  auto checked = checked_request(proxy, request);
  if (auto* refusal = std::get_if<ProxyError>(&checked)) co_return std::move(*refusal);
  VELMO_VERIFY(proxy.client != nullptr);

  auto result = co_await proxy.client->fetch(std::move(std::get<net::Request>(checked)), registration.signal());
  if (!result.ok()) co_return from_failure(result.error().failure);

  net::Response& answer = result.value();
  ApiResponse response = response_of(answer);
  if (response.status >= 200 && response.status <= 299)
    swap_refresh_tokens(proxy.refresh_handles, response, answer.body);
  response.body = encode_answer_body(answer.body);
  sodium_memzero(answer.body.data(), answer.body.size());  // what it held is in the encoded body now
  co_return response;
}

void api_fetch_cancel(ApiProxy& proxy, std::string_view id) {
  std::shared_ptr<CancelSignal> signal;
  {
    const std::lock_guard hold(proxy.mutex);
    auto found = proxy.in_flight.find(id);
    if (found == proxy.in_flight.end()) return;
    signal = std::move(found->second);
    proxy.in_flight.erase(found);
  }
  signal->cancel();
}

bool keeps_response_header(std::string_view name) {
  return ascii_lowered(name) != "content-length";
}

}  // namespace velmo::api_proxy
