/*
 * Turns an answer from the client into the form the page receives: each header line is split,
 * screened by name and value, then copied in order, so a repeated header stays repeated.
 * response_of leaves the body empty for proxy_fetch to fill, and swap_refresh_tokens applies
 * keeps_response_header once it has rewritten a body.
 */
#include "api_proxy/answer.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/ascii.hpp"

namespace velmo::api_proxy {
namespace {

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

}  // namespace

ApiResponse response_of(const net::Response& answer) {
  ApiResponse out;
  out.status = static_cast<std::uint16_t>(answer.status);
  for (const auto& line : answer.header_lines) {
    const auto [name, value] = net::split_header_line(line);
    // A failing line is dropped alone and the rest still pass. An empty value is accepted, because
    // all_of holds on nothing.
    if (!is_passed_name(name) || !is_passed_value(value)) continue;
    std::string lower = ascii_lowered(name);
    if (lower == "set-cookie") continue;
    out.headers.emplace_back(std::move(lower), std::string(value));
  }
  return out;
}

bool keeps_response_header(std::string_view name) {
  return ascii_lowered(name) != "content-length";
}

}  // namespace velmo::api_proxy
