#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cache/caches.hpp"

namespace velmo::outbox {

// An address the account corresponds with, as the interface counts and names it.
struct CachedContact {
  std::string address;
  std::optional<std::string> name;
  std::int64_t interactions = 0;
  std::optional<std::string> last_contacted_at;  // the interface's text, compared as text
};

inline constexpr std::size_t kMaxContactsPut = 500;
inline constexpr std::size_t kMaxAddressBytes = 320;
inline constexpr std::uint32_t kMaxContactsFound = 50;

// Reads {"address","name"?,"interactions","lastContactedAt"?} (other members ignored) or an array
// of these four values; "name" and "lastContactedAt" may be null.
Result<CachedContact> read_cached_contact(const Json& json);
// A JSON array of contacts; the error names the index of the first bad one.
Result<std::vector<CachedContact>> read_cached_contacts(const Json& json);

// Command `cache_contacts_put`: writes the contacts in one transaction, keyed by the address with
// ASCII letters lower-cased, each replacing the row it meets; null. Over 500 contacts, an address
// of 0 or over 320 bytes or negative interactions is "invalid contacts", before the account is
// looked up. Blocks.
Result<OrderedJson> cache_contacts_put(cache::Caches& caches, std::string_view account_id,
                                       const std::vector<CachedContact>& contacts);

// Command `cache_contacts_search`: up to min(limit, 50) contacts whose address or name, or a later
// word of the name (after a space), begins with `typed`, most interactions first, then the latest
// "lastContactedAt". Both sides fold with the full Unicode lower-case mapping, and `typed` is taken
// literally. A blank `typed` answers [] without looking the account up. Blocks.
Result<OrderedJson> cache_contacts_search(cache::Caches& caches, std::string_view account_id, std::string_view typed,
                                          std::uint32_t limit);

// Command `cache_contacts_delete`: removes the address (ASCII letters in any case); null, also when
// it was not stored. Blocks.
Result<OrderedJson> cache_contacts_delete(cache::Caches& caches, std::string_view account_id, std::string_view address);

}  // namespace velmo::outbox
