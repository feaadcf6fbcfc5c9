#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::shell {

// One entry of a permission catalogue: it allows or denies exactly one command.
struct Permission {
  std::string identifier;  // "allow-api-fetch", "deny-api-fetch"
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// Where a grant applies.
struct Grant {
  bool local_only = true;                    // pages of the program's own asset origin
  std::vector<std::string> window_patterns;  // glob patterns of window labels
};

// The checked form of the program's one capability: command name → its grants.
struct PermissionAuthority {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;

  // The refusal text, or empty when the call is granted.
  std::string check(std::string_view command, std::string_view window_label, bool local_origin) const;
};

// The program's catalogue: an allow- and a deny- permission for each command, allow- first, each
// group in ascending order of identifier.
std::vector<Permission> program_permissions();

// The capability "main": the 58 commands and the event subscription calls, for the window "main"
// on the local origin only.
PermissionAuthority resolve_authority();

// The 60 names the isolation frame lets through: the commands and the two event calls.
std::vector<std::string> isolation_allowlist();

inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";

// Glob match of a window label: "*" any run, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velmo::shell
