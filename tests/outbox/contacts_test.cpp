/*
 * Follows cached contacts from parsing through storing, searching and deleting. The fixture opens
 * account "a1" and never opens "closed", so an error on "closed" shows which check runs first: bad
 * batches and blank searches are settled before the account is looked up. Puts lower ASCII letters
 * in addresses and replace whole rows, while searches fold case beyond ASCII, match prefixes and
 * rank by interactions. Most tests read the outcome back through found(), which keeps the answer
 * order.
 */
#include "outbox/contacts.hpp"

#include <gtest/gtest.h>

#include "cache/connection.hpp"
#include "cache/test_cache.hpp"

namespace velmo::outbox {
namespace {

CachedContact contact(std::string address, std::optional<std::string> name = std::nullopt,
                      std::int64_t interactions = 1, std::optional<std::string> last = std::nullopt) {
  return CachedContact{std::move(address), std::move(name), interactions, std::move(last)};
}

class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.open("a1").ok()); }

  // The addresses found for `typed`, in answer order.
  std::vector<std::string> found(std::string_view typed, std::uint32_t limit = 50) {
    // A failed search is recorded as a test failure and then gives an empty list, so value() is
    // read only when there is one.
    auto answer = cache_contacts_search(env.caches, "a1", typed, limit);
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    std::vector<std::string> addresses;
    if (answer.ok())
      for (const auto& row : answer.value()) addresses.push_back(row["address"].get<std::string>());
    return addresses;
  }

  // Reads the column by SQL because search answers do not carry synced_at. Sorting by address lets
  // a test tell which time belongs to which contact.
  std::vector<std::int64_t> synced_times() {
    std::vector<std::int64_t> times;
    // The lambda spells out its return type so that VELMO_TRY can hand an error back through it.
    // The null it returns on success is only a placeholder, as the times leave through the
    // capture.
    auto done = cache::run_on_account_cache(env.caches, "a1", [&](cache::Connection& connection) -> Result<Json> {
      auto statement = VELMO_TRY(connection.prepare("SELECT synced_at FROM contacts ORDER BY address"));
      while (VELMO_TRY(statement.step())) times.push_back(VELMO_TRY(statement.column_int64(0)));
      return Json(nullptr);
    });
    EXPECT_TRUE(done.ok());
    return times;
  }

  test::CacheEnvironment env;
};

TEST(ReadCachedContact, TakesOptionalNamesAndRefusesWrongTypes) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // Address and interactions are required, the other two fields may be absent or null, and unknown
  // keys are ignored. The value 9223372036854775808 is one more than a signed 64-bit integer can
  // hold.
  const Case cases[] = {
      {R"({"address":"a@x","interactions":0})", true},
      {R"({"address":"a@x","name":null,"interactions":3,"lastContactedAt":null,"other":[]})", true},
      {R"(["a@x","Ann",3,"2024"])", true},
      {R"({"address":"a@x"})", false},
      {R"({"interactions":1})", false},
      {R"({"address":"a@x","interactions":1.5})", false},
      {R"({"address":"a@x","interactions":9223372036854775808})", false},
      {R"({"address":"a@x","name":5,"interactions":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_cached_contact(Json::parse(c.json)).ok(), c.accepted);
  }
}

TEST_F(ContactsTest, PutRefusesTheWholeBatchOnAnyBadContact) {
  // The address limit of 320 counts bytes: these 107 characters take 3 bytes each, 321 in all, and
  // are refused.
  std::string three_byte_address;
  for (int i = 0; i < 107; ++i) three_byte_address += "\xe2\x82\xac";  // 321 bytes
  struct Case {
    const char* name;
    std::vector<CachedContact> contacts;
    bool accepted;
  };
  // The batch limit counts list entries, not distinct addresses, which is why repeating one
  // contact is enough to reach 500 and 501.
  const Case cases[] = {
      {"500 contacts", std::vector<CachedContact>(500, contact("same@x")), true},
      {"501 contacts", std::vector<CachedContact>(501, contact("other@x")), false},
      {"address of 320 bytes", {contact(std::string(320, 'a'))}, true},
      {"address of 321 bytes", {contact("fine@x"), contact(std::string(321, 'a'))}, false},
      {"107 three-byte characters", {contact(three_byte_address)}, false},
      {"empty address", {contact("")}, false},
      {"interactions 0", {contact("zero@x", std::nullopt, 0)}, true},
      {"interactions -1", {contact("minus@x", std::nullopt, -1)}, false},
      {"empty list", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bad batches go to the unopened account first. Getting "invalid contacts" there, and not the
    // message about the account, shows that validation comes before the lookup.
    auto put = cache_contacts_put(env.caches, c.accepted ? "a1" : "closed", c.contacts);
    EXPECT_EQ(put.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(put.error().message, "invalid contacts");
      // The same batch then goes to the open account, so the searches after the loop would find
      // any row it had left behind.
      EXPECT_EQ(cache_contacts_put(env.caches, "a1", c.contacts).error().message, "invalid contacts");
    }
  }
  EXPECT_EQ(found("o").size(), 0u);  // other@x and minus@x were never written
  // Looks for fine@x, the valid contact that stood ahead of the 321-byte address in its batch.
  EXPECT_EQ(found("f").size(), 0u);
  // An empty list passes validation but still needs an open account.
  EXPECT_EQ(cache_contacts_put(env.caches, "closed", {}).error().message, "the account's cache is not open");
}

TEST_F(ContactsTest, PutLowersAsciiAddressesAndReplacesWholeRows) {
  ASSERT_TRUE(cache_contacts_put(env.caches, "a1", {contact("Ann.Lee@Example.TEST", "Ann", 4, "2024-05")}).ok());
  // Differs from the first address only in ASCII case, so it hits the same row. Its absent name
  // and date overwrite "Ann" and "2024-05" with null; nothing is merged.
  ASSERT_TRUE(cache_contacts_put(env.caches, "a1", {contact("ANN.lee@example.test", std::nullopt, 5)}).ok());
  auto answer = cache_contacts_search(env.caches, "a1", "ann", 10);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value().dump(),
            R"([{"address":"ann.lee@example.test","name":null,"interactions":5,"lastContactedAt":null}])");

  // One address twice in a call: the later wins, and every row of the call shares its time.
  ASSERT_TRUE(cache_contacts_put(env.caches, "a1",
                                 {contact("b@x", "First", 1), contact("c@x", "C", 1), contact("B@x", "Second", 2)})
                  .ok());
  answer = cache_contacts_search(env.caches, "a1", "b@", 10);
  EXPECT_EQ(answer.value()[0]["name"], "Second");
  // Sorted by address the rows are ann.lee, b@x and c@x, so entries 1 and 2 come from the one
  // call. Entry 0 comes from an earlier put and is not compared.
  const auto times = synced_times();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[1], times[2]);
}

TEST_F(ContactsTest, SearchMatchesPrefixesOfTheAddressTheNameAndItsLaterWords) {
  // The different interaction counts fix the answer order: "lee" finds zz@ (3) through the second
  // word of its name, then lee.ann@ (2) through its address.
  ASSERT_TRUE(cache_contacts_put(env.caches, "a1",
                                 {contact("zz@example.test", "Ann Lee", 3), contact("lee.ann@example.test", "Other", 2),
                                  contact("x@example.test", "Bo-Lee Smith", 1), contact("noname@example.test")})
                  .ok());
  struct Case {
    const char* typed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ann", {"zz@example.test"}},  // not lee.ann@: only the start of an address counts
      {"ANN", {"zz@example.test"}},
      {"lee", {"zz@example.test", "lee.ann@example.test"}},  // not Bo-Lee: "-" is not a space
      {"ann l", {"zz@example.test"}},
      {"ee", {}},
      {"  smith\t", {"x@example.test"}},
      {"nonam", {"noname@example.test"}},
      {"example", {}},  // inside the address, not its start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(found(c.typed), c.expected);
  }
}

TEST_F(ContactsTest, SearchFoldsTypedAndStoredTextAlikeAndTakesTheTextLiterally) {
  // The last four contacts form two pairs that differ only where one has "%" or "_" and the other
  // an "x". If those signs worked as LIKE wildcards, a search would find both of a pair.
  ASSERT_TRUE(
      cache_contacts_put(
          env.caches, "a1",
          {contact("e1@example.test", "\xc3\x89mile Zola", 5),      // Émile Zola
           contact("\xc3\x89lodie@example.test", std::nullopt, 4),  // Élodie@
           contact("pct@example.test", "100% Real", 3), contact("pxt@example.test", "100x Real", 2),
           contact("under_score@example.test", std::nullopt, 1), contact("underxscore@example.test", std::nullopt, 1)})
          .ok());
  struct Case {
    const char* typed;
    std::vector<std::string> expected;
  };
  // No stored address or word starts with the signs in the last three rows, so taken literally
  // they find nothing.
  const Case cases[] = {
      {"\xc3\xa9mile", {"e1@example.test"}},  // émile
      {"\xc3\x89MILE", {"e1@example.test"}},  // ÉMILE
      {"\xc3\x89mile z", {"e1@example.test"}},
      {"zola", {"e1@example.test"}},
      {"\xc3\xa9lodie", {"\xc3\x89lodie@example.test"}},  // the stored address keeps its É; found all the same
      {"100%", {"pct@example.test"}},
      {"under_", {"under_score@example.test"}},
      {"%", {}},
      {"_", {}},
      {"\\", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(found(c.typed), c.expected);
  }
}

TEST_F(ContactsTest, SearchAnswersBlankAndOverlongTextsWithAnEmptyList) {
  ASSERT_TRUE(cache_contacts_put(env.caches, "a1", {contact("a@x", "A")}).ok());
  struct Case {
    const char* name;
    const char* account;
    std::string typed;
  };
  const Case cases[] = {
      {"white space only", "a1", " \t\xc2\xa0 "},
      {"white space only, account not open", "closed", "   "},
      {"empty", "closed", ""},
      {"longer than any address or a LIKE pattern may be", "a1", std::string(100000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = cache_contacts_search(env.caches, c.account, c.typed, 10);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer.value().dump(), "[]");
  }
  // A text with content does reach the account lookup, so the blank rows above were answered
  // before it.
  EXPECT_EQ(cache_contacts_search(env.caches, "closed", "a", 10).error().message, "the account's cache is not open");
}

TEST_F(ContactsTest, SearchRanksByInteractionsThenLastContactAndHonoursTheLimit) {
  std::vector<CachedContact> many;
  // Gives m100@x to m159@x with 0 to 59 interactions, so a higher number in the address means a
  // higher rank.
  for (int i = 0; i < 60; ++i) many.push_back(contact("m" + std::to_string(100 + i) + "@x", std::nullopt, i));
  many.push_back(contact("t-none@x", std::nullopt, 1000));
  many.push_back(contact("t-old@x", std::nullopt, 1000, "2023-01-01"));
  many.push_back(contact("t-new@x", std::nullopt, 1000, "2024-01-01"));
  ASSERT_TRUE(cache_contacts_put(env.caches, "a1", many).ok());

  // All three have 1000 interactions, so the last contact decides: the later date first, and no
  // date at all last.
  EXPECT_EQ(found("t-"), (std::vector<std::string>{"t-new@x", "t-old@x", "t-none@x"}));
  struct Case {
    std::uint32_t limit;
    std::size_t expected;
  };
  // 60 contacts match "m" but an answer stops at 50, whatever the limit asks for. The last row is
  // the largest 32-bit unsigned value, which a signed 32-bit conversion would turn into -1.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{49, 49}, Case{50, 50}, Case{1000, 50}, Case{4294967295u, 50}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(found("m", c.limit).size(), c.expected);
  }
  // The limit applies after ranking, so three rows means the three highest counts, 59, 58 and 57.
  const auto top = found("m", 3);
  EXPECT_EQ(top, (std::vector<std::string>{"m159@x", "m158@x", "m157@x"}));
}

TEST_F(ContactsTest, DeleteIgnoresAsciiCaseAndUnknownAddresses) {
  ASSERT_TRUE(cache_contacts_put(env.caches, "a1", {contact("ann@example.test"), contact("bob@example.test")}).ok());
  // Only the last address matches a row, yet all three calls succeed with null, so the answer does
  // not tell whether anything was deleted.
  for (const char* address : {"nobody@example.test", "", "ANN@Example.Test"}) {
    SCOPED_TRACE(address);
    auto deleted = cache_contacts_delete(env.caches, "a1", address);
    ASSERT_TRUE(deleted.ok());
    EXPECT_TRUE(deleted.value().is_null());
  }
  EXPECT_EQ(found("ann"), std::vector<std::string>{});
  EXPECT_EQ(found("bob"), std::vector<std::string>{"bob@example.test"});
  EXPECT_EQ(cache_contacts_delete(env.caches, "closed", "a").error().message, "the account's cache is not open");
}

}  // namespace
}  // namespace velmo::outbox
