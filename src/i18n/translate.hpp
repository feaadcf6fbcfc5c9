#pragma once

#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace velmo::i18n {

// The built-in English text under a dotted key ("tray.accountUnread"); empty for a key that is not
// a text. The table is loaded on first use, from any thread.
std::string translate(std::string_view key);

// As `translate`, then every "{name}" of each pair is replaced by its value, pair by pair in the
// given order. Placeholders without a pair stay as they are.
std::string translate_with(std::string_view key, const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// Adds the string leaves of `value` to `into` under dotted keys below `prefix`.
void flatten_strings(const std::string& prefix, const Json& value, std::unordered_map<std::string, std::string>& into);

}  // namespace velmo::i18n
