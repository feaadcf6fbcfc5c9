/*
 * Stores, searches and deletes cached contacts on the connection that run_ordered supplies for an
 * account. Put and search check or prepare their input first, so bad or blank input is answered
 * without touching the database. Put and delete lower-case the address in SQL and so meet the same
 * row, while search folds both sides with the fuller Unicode mapping. A failing database step
 * leaves the lambda at once with its error.
 */
#include "outbox/contacts.hpp"

#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "base/record_reader.hpp"
#include "cache/connection.hpp"
#include "outbox/case_fold.hpp"
#include "outbox/ordered_job.hpp"

namespace velmo::outbox {
namespace {

// The order is that of the array form, and read_cached_contact picks values by these positions, so
// both must change together.
constexpr std::array<std::string_view, 4> kContactMembers = {"address", "name", "interactions", "lastContactedAt"};

constexpr std::string_view kUpsert =
    "INSERT INTO contacts (address, name, interactions, last_contacted_at, synced_at)\n"
    "                     VALUES (lower(?1), ?2, ?3, ?4, ?5)\n"
    "                     ON CONFLICT(address) DO UPDATE SET name = excluded.name,\n"
    "                       interactions = excluded.interactions,\n"
    "                       last_contacted_at = excluded.last_contacted_at,\n"
    "                       synced_at = excluded.synced_at";
// Plain comparisons rather than LIKE: the typed text cannot act as a pattern, and its length meets
// no pattern limit. velmo_lower folds the stored side as the typed side was folded.
constexpr std::string_view kSearch =
    "SELECT address, name, interactions, last_contacted_at FROM contacts\n"
    "                 WHERE substr(velmo_lower(address), 1, length(?1)) = ?1\n"
    "                    OR substr(velmo_lower(name), 1, length(?1)) = ?1 OR instr(velmo_lower(name), ?2) > 0\n"
    "                 ORDER BY interactions DESC, last_contacted_at DESC LIMIT ?3";
constexpr std::string_view kDelete = "DELETE FROM contacts WHERE address = lower(?1)";

bool is_valid_contact(const CachedContact& contact) {
  return !contact.address.empty() && contact.address.size() <= kMaxAddressBytes && contact.interactions >= 0;
}

OrderedJson write_contact(const CachedContact& contact) {
  OrderedJson json = OrderedJson::object();
  json["address"] = contact.address;
  json["name"] = contact.name ? OrderedJson(*contact.name) : OrderedJson(nullptr);
  json["interactions"] = contact.interactions;
  json["lastContactedAt"] = contact.last_contacted_at ? OrderedJson(*contact.last_contacted_at) : OrderedJson(nullptr);
  return json;
}

}  // namespace

Result<CachedContact> read_cached_contact(const Json& json) {
  const auto record = VELMO_TRY(RecordReader::open(json, kContactMembers, kContactMembers.size(), "a contact"));
  CachedContact contact;
  contact.address = VELMO_TRY(record.text(0));
  contact.name = VELMO_TRY(record.optional_text(1));
  contact.interactions = VELMO_TRY(record.integer(2));
  contact.last_contacted_at = VELMO_TRY(record.optional_text(3));
  return contact;
}

Result<std::vector<CachedContact>> read_cached_contacts(const Json& json) {
  return read_list<CachedContact>(json, read_cached_contact, "contacts", "contact");
}

Result<OrderedJson> cache_contacts_put(cache::Caches& caches, std::string_view account_id,
                                       const std::vector<CachedContact>& contacts) {
  // One bad contact rejects the whole call before any row is written. The size limit counts bytes,
  // so non-ASCII addresses reach it with fewer characters.
  if (contacts.size() > kMaxContactsPut || !std::all_of(contacts.begin(), contacts.end(), is_valid_contact))
    return Error{"invalid contacts"};
  // Taken once, so that all rows of this call carry the same synced_at.
  const auto synced_at = static_cast<std::int64_t>(now_millis());

  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    auto transaction = VELMO_TRY(cache::Transaction::begin(connection));
    if (!contacts.empty()) {
      auto statement = VELMO_TRY(connection.prepare(kUpsert));
      for (const auto& contact : contacts) {
        // SQLite refuses new bindings on a statement that has run until it is reset. Old bindings
        // survive a reset, which is why all five are bound on each pass, nulls included.
        VELMO_TRY(statement.reset());
        VELMO_TRY(statement.bind_text(1, contact.address));
        VELMO_TRY(statement.bind_optional_text(2, contact.name));
        VELMO_TRY(statement.bind_int64(3, contact.interactions));
        VELMO_TRY(statement.bind_optional_text(4, contact.last_contacted_at));
        VELMO_TRY(statement.bind_int64(5, synced_at));
        VELMO_TRY(statement.run());
      }
    }
    VELMO_TRY(transaction.commit());
    return OrderedJson(nullptr);
  });
}

Result<OrderedJson> cache_contacts_search(cache::Caches& caches, std::string_view account_id, std::string_view typed,
                                          std::uint32_t limit) {
  // After trimming and folding, " Ann " becomes "ann", the form in which the query compares.
  const std::string folded = fold_case(trim_white_space(typed));
  if (folded.empty()) return OrderedJson::array();
  // The leading space ties the match to the start of a word: " ann" is found in "mary ann" but not
  // in "joanna".
  const std::string later_word = " " + folded;
  // A limit of 200 becomes 50, and 0 stays 0 and finds nothing.
  const std::int64_t most = std::min(limit, kMaxContactsFound);

  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    // Must come before prepare, because SQLite resolves function names when it compiles the query
    // and would reject an unknown velmo_lower.
    VELMO_TRY(define_fold_function(connection));
    auto statement = VELMO_TRY(connection.prepare(kSearch));
    VELMO_TRY(statement.bind_text(1, folded));
    VELMO_TRY(statement.bind_text(2, later_word));
    VELMO_TRY(statement.bind_int64(3, most));
    OrderedJson found = OrderedJson::array();
    while (VELMO_TRY(statement.step())) {
      // Column numbers follow the SELECT list of kSearch.
      CachedContact contact;
      contact.address = VELMO_TRY(statement.column_text(0));
      contact.name = VELMO_TRY(statement.column_optional_text(1));
      contact.interactions = VELMO_TRY(statement.column_int64(2));
      contact.last_contacted_at = VELMO_TRY(statement.column_optional_text(3));
      found.push_back(write_contact(contact));
    }
    return found;
  });
}

Result<OrderedJson> cache_contacts_delete(cache::Caches& caches, std::string_view account_id,
                                          std::string_view address) {
  return run_ordered(caches, account_id, [&](cache::Connection& connection) -> Result<OrderedJson> {
    auto statement = VELMO_TRY(connection.prepare(kDelete));
    VELMO_TRY(statement.bind_text(1, address));
    VELMO_TRY(statement.run());
    return OrderedJson(nullptr);
  });
}

}  // namespace velmo::outbox
