#include "api_proxy/api_proxy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "base/secret.hpp"
#include "base/verify.hpp"
#include "url/origin_rules.hpp"

namespace velmo::api_proxy {
namespace {

constexpr std::array<std::string_view, 8> kAllowedHeaders = {"accept",          "content-type",     "authorization",
                                                             "if-none-match",   "x-d1-bookmark",    "x-velmo-account",
                                                             "idempotency-key", "x-velmo-api-level"};
constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};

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

// The request to send, built from the page's only as each check passes: a URL on the service's
// API, a listed method (upper-cased), the allowed headers (lower-cased; others are dropped), and a
// base64 body within the size limit, decoded. Otherwise why nothing is sent.
std::variant<net::Request, ProxyError> checked_request(const ApiProxy& proxy, ApiRequest& request) {
  auto url = url::parse(request.url);
  if (!url.ok()) return refused("not a URL");
  if (!url::is_api_url(url.value(), proxy.service_origin)) return refused("not an API URL");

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
    // Judged by its characters, then by the size it decodes to, before any of it is decoded.
    const bool base64 = is_base64(*request.body);
    if (base64 && base64_decoded_size(*request.body) > kMaxBodyBytes) return ProxyError{ProxyError::Kind::TooLarge, ""};
    std::optional<std::string> decoded;
    if (base64) decoded = base64_decode(*request.body);
    wipe(*request.body);  // the encoded form of the same bytes
    if (!decoded) return refused("body is not base64");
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

// An HTTP token (RFC 9110 tchar): the only names the page's Headers accepts.
constexpr auto kTokenByte = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : std::string_view("!#$%&'*+-.^_`|~0123456789")) table[c] = true;
  for (unsigned char c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  return table;
}();

bool is_passed_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return kTokenByte[static_cast<unsigned char>(c)]; });
}

ApiResponse response_of(net::Response& answer) {
  ApiResponse out;
  out.status = static_cast<std::uint16_t>(answer.status);
  for (const auto& line : answer.header_lines) {
    const auto [name, value] = net::split_header_line(line);
    if (!is_passed_name(name) || !is_passed_value(value)) continue;
    std::string lower = ascii_lowered(name);
    if (lower == "set-cookie") continue;
    out.headers.emplace_back(std::move(lower), std::string(value));
  }
  return out;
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
  wipe(answer.body);  // what it held is in the encoded body now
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
