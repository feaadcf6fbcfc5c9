#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::url {

using QueryPair = std::pair<std::string, std::string>;

// application/x-www-form-urlencoded parsing: "&"-separated pairs split at the first "=", "+" read
// as a space, percent-decoded, ill-formed UTF-8 replaced by U+FFFD. Empty pieces are skipped.
std::vector<QueryPair> parse_form_urlencoded(std::string_view input);

// The matching serializer: names and values percent-encoded, spaces written as "+".
std::string serialize_form_urlencoded(std::span<const QueryPair> pairs);

}  // namespace velmo::url
