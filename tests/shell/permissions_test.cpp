/*
 * Checks the permission list built for the program's commands, the authority that decides whether
 * a window may call a command, and the pattern matcher. The list is compared with its naming rule
 * entry by entry, while the authority is probed with calls that are granted and near misses that
 * are refused.
 */
#include "shell/permissions.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <set>

#include "shell/command_table.hpp"

TEST(ProgramPermissions, TwoPerCommandByTheRuleAllowFirst) {
  const auto permissions = velmo::shell::program_permissions();
  ASSERT_EQ(permissions.size(), 116u);
  std::set<std::string> identifiers;
  for (std::size_t i = 0; i < permissions.size(); ++i) {
    const auto& p = permissions[i];
    SCOPED_TRACE(p.identifier);
    identifiers.insert(p.identifier);
    // The first 58 entries allow and the last 58 deny, one pair for each command, which makes 116.
    const bool allow = i < 58;
    EXPECT_EQ(p.identifier.rfind(allow ? "allow-" : "deny-", 0), 0u);
    const auto& commands = allow ? p.allowed : p.denied;
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE((allow ? p.denied : p.allowed).empty());
    std::string expected = commands[0];
    // Identifiers use hyphens where commands use underscores: api_fetch becomes allow-api-fetch.
    std::replace(expected.begin(), expected.end(), '_', '-');
    EXPECT_EQ(p.identifier, (allow ? "allow-" : "deny-") + expected);
    // Order is checked inside each half; entry 0 has no predecessor and entry 58 begins the deny
    // half.
    if (i != 0 && i != 58) {
      EXPECT_LT(permissions[i - 1].identifier, p.identifier);
    }
  }
  EXPECT_EQ(identifiers.size(), 116u);
  EXPECT_EQ(permissions[0].identifier, "allow-api-fetch");
  EXPECT_TRUE(identifiers.count("deny-outbox-send-recover"));
}

TEST(PermissionAuthority, GrantsOnlyTheMainWindowOnTheLocalOrigin) {
  const auto authority = velmo::shell::resolve_authority();
  // Two more than the 58 program commands; the cases below include two granted event commands.
  EXPECT_EQ(authority.allowed.size(), 60u);
  struct Case { const char* command; const char* window; bool local; bool granted; };
  // The refused cases show that a remote origin, another window, a longer window name such as
  // main2 or a different letter case is enough to lose the grant.
  const Case cases[] = {
      {"api_fetch", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"api_fetch", "main", false, false},
      {"api_fetch", "other", true, false},
      {"api_fetch", "main2", true, false},
      {"Api_fetch", "main", true, false},
      {"isolation_refused", "main", true, false},
      {"plugin:event|emit", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.window);
    // The answer is the refusal text, so an empty one means granted.
    const auto refusal = authority.check(c.command, c.window, c.local);
    EXPECT_EQ(refusal.empty(), c.granted);
    if (!c.granted) {
      // The text is the same whether the command, the window or the origin was the reason.
      EXPECT_EQ(refusal, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(GlobMatch, MatchesStarsAndSingles) {
  EXPECT_TRUE(velmo::shell::glob_match("main", "main"));
  EXPECT_FALSE(velmo::shell::glob_match("main", "mai"));
  EXPECT_TRUE(velmo::shell::glob_match("m*n", "maiiin"));
  EXPECT_TRUE(velmo::shell::glob_match("*", ""));
  EXPECT_TRUE(velmo::shell::glob_match("ma?n", "main"));
  // A question mark must take exactly one character, and "man" has none left between "ma" and "n".
  EXPECT_FALSE(velmo::shell::glob_match("ma?n", "man"));
}
