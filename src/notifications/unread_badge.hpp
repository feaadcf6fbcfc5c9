#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "notifications/badge_account.hpp"

namespace velmo::notifications {

// The unread counts the page sends: the total and the accounts in the order it lists them.
struct BadgeSummary {
  std::uint32_t total = 0;
  std::vector<BadgeAccount> accounts;
};

// The tray lists at most this many accounts.
inline constexpr std::size_t kMaxTrayAccounts = 5;

// The accounts the tray shows: those with a valid id, in order, labels cleaned, at most five.
std::vector<BadgeAccount> keep_accounts(const std::vector<BadgeAccount>& accounts);

// What the tray currently shows, as one comparable text: "<total>|<id>=<label>=<unread>|...".
std::string tray_summary_text(std::uint32_t total, const std::vector<BadgeAccount>& kept);

}  // namespace velmo::notifications
