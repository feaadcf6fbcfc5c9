/*
 * Derives the permission catalogue, the isolation list and the access check from the one table
 * kCommands, so a command added there reaches all three. The isolation list, which adds the two
 * event calls, is also the source of the authority: each of its names gets one local-only grant
 * for the main window's label. A check then looks the command up and tries the label against the
 * grants' patterns.
 */
#include "shell/permissions.hpp"

#include <algorithm>

#include "config/main_label.hpp"
#include "shell/command_table.hpp"

namespace velmo::shell {
namespace {

std::string dashed(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

}  // namespace

std::vector<Permission> program_permissions() {
  std::vector<Permission> allow, deny;
  for (const auto& command : kCommands) {
    const std::string name(command.name);
    allow.push_back({"allow-" + dashed(name), {name}, {}});
    deny.push_back({"deny-" + dashed(name), {}, {name}});
  }
  auto by_identifier = [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; };
  std::sort(allow.begin(), allow.end(), by_identifier);
  std::sort(deny.begin(), deny.end(), by_identifier);
  allow.insert(allow.end(), std::make_move_iterator(deny.begin()), std::make_move_iterator(deny.end()));
  return allow;
}

std::vector<std::string> isolation_allowlist() {
  std::vector<std::string> names;
  for (const auto& command : kCommands) names.emplace_back(command.name);
  names.emplace_back(kEventListen);
  names.emplace_back(kEventUnlisten);
  return names;
}

PermissionAuthority resolve_authority() {
  PermissionAuthority authority;
  for (auto& name : isolation_allowlist()) authority.allowed[name] = {Grant{true, {std::string(config::kMainLabel)}}};
  return authority;
}

std::string PermissionAuthority::check(std::string_view command, std::string_view window_label,
                                       bool local_origin) const {
  // The map's transparent comparison lets a string_view be looked up without building a string. An
  // unknown command falls through to the refusal.
  const auto found = allowed.find(command);
  if (found != allowed.end()) {
    for (const auto& grant : found->second) {
      // A grant that fails on origin is skipped, not refused: a later one may still match.
      if (grant.local_only && !local_origin) continue;
      for (const auto& pattern : grant.window_patterns)
        if (glob_match(pattern, window_label)) return {};
    }
  }
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star swallows one more character and matching restarts behind it.
      // "*ab" on "aab" fails at the second "a", resumes at index 1 and then matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after the text ends is a failure: "main*" accepts "main", "main?" does not.
  return p == pattern.size();
}

}  // namespace velmo::shell
