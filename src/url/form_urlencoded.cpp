/*
 * Converts between form-encoded text and a list of pairs, keeping their order and duplicates.
 */
#include "url/form_urlencoded.hpp"

#include <algorithm>

#include "url/percent_encoding.hpp"

namespace velmo::url {
namespace {

std::string decode_part(std::string_view part) {
  std::string plus_as_space(part);
  // Done before percent-decoding, so an encoded plus survives: "a+b%2Bc" becomes "a b+c".
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  const std::string bytes = percent_decode(plus_as_space);
  std::string text;
  text.reserve(bytes.size());
  append_utf8_replacing_invalid(text, bytes);
  return text;
}

}  // namespace

std::vector<QueryPair> parse_form_urlencoded(std::string_view input) {
  std::vector<QueryPair> pairs;
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    // Without a further "&" the rest is consumed, which ends the loop; npos + 1 would wrap to 0
    // and remove nothing.
    input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    // "a" gives an empty value, and "a=b=c" gives "a" and "b=c".
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_part(name), decode_part(value));
  }
  return pairs;
}

std::string serialize_form_urlencoded(std::span<const QueryPair> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A written pair has at least its "=", so `out` is empty only before the first.
    if (!out.empty()) out += '&';
    percent_encode_append(out, name, EncodeSet::FormUrlencoded, true);
    out += '=';
    percent_encode_append(out, value, EncodeSet::FormUrlencoded, true);
  }
  return out;
}

}  // namespace velmo::url
