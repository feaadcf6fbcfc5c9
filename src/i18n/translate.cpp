/*
 * Looks up English texts by dotted key in a map that `strings` builds once from the embedded JSON,
 * through `flatten_strings`. `translate` reads that map and `translate_with` fills placeholders in
 * its result.
 */
#include "i18n/translate.hpp"

#include <mutex>
#include <unordered_map>

#include "base/verify.hpp"

namespace velmo::i18n {

extern const std::string_view kEnglishTable;

namespace {

const std::unordered_map<std::string, std::string>& strings() {
  // A static local is initialised once even when threads race here, and is read-only afterwards,
  // so lookups need no lock.
  static const auto table = [] {
    std::unordered_map<std::string, std::string> map;
    const auto document = Json::parse(kEnglishTable, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) fatal("src/i18n/en.json is JSON");
    flatten_strings("", document, map);
    return map;
  }();
  return table;
}

}  // namespace

// {"a":{"b":"x"}} gives "a.b" = "x"; arrays, numbers and null add nothing.
void flatten_strings(const std::string& prefix, const Json& value, std::unordered_map<std::string, std::string>& into) {
  if (value.is_string()) {
    into.insert_or_assign(prefix, value.get<std::string>());
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      flatten_strings(prefix.empty() ? name : prefix + "." + name, member, into);
  }
}

std::string translate(std::string_view key) {
  const auto& table = strings();
  const auto found = table.find(std::string(key));
  return found == table.end() ? std::string() : found->second;
}

std::string translate_with(std::string_view key,
                           const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string text = translate(key);
  for (const auto& [name, value] : pairs) {
    const std::string placeholder = "{" + std::string(name) + "}";
    std::string filled;
    std::size_t from = 0;
    // The search resumes behind the placeholder, so a pair never rescans its own value, but later
    // pairs do: "{a}" with a="{b}", then b="5", ends as "5".
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos; from = at + placeholder.size())
      filled.append(text, from, at - from).append(value);
    filled.append(text, from);
    text = std::move(filled);
  }
  return text;
}

}  // namespace velmo::i18n
