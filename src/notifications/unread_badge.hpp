#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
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

// The badge's text: the digit for 1 to 9, "9+" above; empty for 0.
std::string badge_text(std::uint32_t total);

inline constexpr int kBadgeSize = 32;

// A red disc with `text` in white: 32 by 32 RGBA, straight alpha, rows top to bottom.
std::vector<std::uint8_t> draw_badge(std::string_view text);

}  // namespace velmo::notifications
