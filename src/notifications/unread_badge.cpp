/*
 * Reduces the page's accounts to the few the tray lists, then flattens them with the total into
 * one string, so that two states can be compared as text.
 */
#include "notifications/unread_badge.hpp"

#include "base/encoding.hpp"
#include "notifications/clean_text.hpp"

namespace velmo::notifications {
namespace {

constexpr std::size_t kLabelCharacters = 120;

}  // namespace

std::vector<BadgeAccount> keep_accounts(const std::vector<BadgeAccount>& accounts) {
  std::vector<BadgeAccount> kept;
  for (const auto& account : accounts) {
    // The limit counts kept accounts, so an invalid id uses up no place.
    if (kept.size() == kMaxTrayAccounts) break;
    if (!is_valid_account_id(account.id)) continue;
    kept.push_back({account.id, clean_text(account.label, kLabelCharacters), account.unread});
  }
  return kept;
}

std::string tray_summary_text(std::uint32_t total, const std::vector<BadgeAccount>& kept) {
  // A total of 7 and one account give "7|a=Work=3"; no accounts give "7|".
  std::string text = std::to_string(total) + "|";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) text += '|';
    text += kept[i].id + "=" + kept[i].label + "=" + std::to_string(kept[i].unread);
  }
  return text;
}

}  // namespace velmo::notifications
