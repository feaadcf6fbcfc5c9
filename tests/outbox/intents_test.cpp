/*
 * Checks the queue of intents an account keeps in its cache, from reading and validating them to
 * saving and loading the list and tracking cancels and attempts. A save replaces the whole queue
 * in one step, while the state of an intent is held apart under its op id and lasts through saves
 * that still contain that id. Tests work on a new environment with "a1" opened and compare queues
 * through loaded_op_ids. Where a row is needed that a save would not write, it is planted with
 * SQL.
 */
#include "outbox/intents.hpp"

#include <gtest/gtest.h>

#include "cache/connection.hpp"
#include "cache/test_cache.hpp"
#include "test_outbox.hpp"

namespace velmo::outbox {
namespace {

// Every default is valid, so a test changes only what it examines. Leaving the payload out gives
// no value, which differs in memory from passing Json(nullptr).
Intent make_intent(std::string op_id, std::optional<Json> payload = std::nullopt) {
  return Intent{std::move(op_id), "archive", "thread-1", std::nullopt, std::move(payload), 1700000000000};
}

// A failed load is recorded as a test failure and gives an empty list, so the test goes on to a
// readable mismatch.
std::vector<std::string> loaded_op_ids(test::CacheEnvironment& env, const std::string& account = "a1") {
  auto loaded = test::as_tree(outbox_intents_load(env.caches, account));
  EXPECT_TRUE(loaded.ok()) << loaded.error().message;
  std::vector<std::string> ids;
  if (loaded.ok())
    for (const auto& intent : loaded.value()) ids.push_back(intent["opId"].get<std::string>());
  return ids;
}

TEST(ReadIntent, AcceptsObjectsAndFullArraysAndRefusesWrongTypes) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // createdAt must be written as an integer: 3.0 and 1e3 are refused although their values are
  // whole, and 9223372036854775808 is one more than a signed 64-bit integer holds. Unknown keys
  // are ignored, and null counts as absent for asOf and payload.
  const Case cases[] = {
      {R"({"opId":"a","type":"t","entityId":"e","createdAt":1})", true},
      {R"({"opId":"a","type":"t","entityId":"e","asOf":null,"payload":null,"createdAt":-5,"extra":1})", true},
      {R"(["a","t","e",7,{"x":1},1])", true},
      {R"(["a","t","e",7,{"x":1}])", false},                 // an array needs all six values
      {R"(["a","t","e",7,{"x":1},1,2])", false},             // and no more
      {R"({"opId":"a","type":"t","entityId":"e"})", false},  // createdAt is required
      {R"({"opId":"a","type":"t","entityId":"e","createdAt":3.0})", false},
      {R"({"opId":"a","type":"t","entityId":"e","createdAt":1e3})", false},
      {R"({"opId":"a","type":"t","entityId":"e","createdAt":9223372036854775808})", false},
      {R"({"opId":"a","type":"t","entityId":"e","asOf":"1","createdAt":1})", false},
      {R"({"opId":1,"type":"t","entityId":"e","createdAt":1})", false},
      {R"("an intent")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto intent = read_intent(Json::parse(c.json));
    EXPECT_EQ(intent.ok(), c.accepted) << (intent.ok() ? "" : intent.error().message);
  }
  // Distinct values in each place show that the array is read in the order op id, type, entity id,
  // as_of, payload, created_at.
  auto read = read_intent(Json::parse(R"(["a","t","e",7,{"x":1},-2])"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().as_of, 7);
  EXPECT_EQ(read.value().payload, Json::parse(R"({"x":1})"));
  EXPECT_EQ(read.value().created_at, -2);
}

TEST(ValidateIntent, EnforcesTheLimitsOfEachField) {
  const std::string payload_at_limit(2097152 - 2, 'x');  // a JSON text adds its two quotes
  struct Case {
    const char* name;
    Intent intent;
    bool valid;
  };
  // An op id takes 1 to 255 bytes of printable ASCII without spaces; "~" (126) is the highest one
  // allowed. A type takes 1 to 64 bytes. An entity id may be empty, as the valid 64-letter type
  // shows, and goes up to 65536 bytes.
  const Case cases[] = {
      {"opId of 255 tildes", make_intent(std::string(255, '~')), true},
      {"opId of 256 bytes", make_intent(std::string(256, 'a')), false},
      {"empty opId", make_intent(""), false},
      {"opId with a space", make_intent("a b"), false},
      {"opId with byte 127", make_intent("a\x7f"), false},
      {"opId with a non-ASCII letter", make_intent("caf\xc3\xa9"), false},
      {"type of 64 letters", {"a", std::string(64, 't'), "", std::nullopt, std::nullopt, 0}, true},
      {"type of 65 letters", {"a", std::string(65, 't'), "", std::nullopt, std::nullopt, 0}, false},
      {"empty type", {"a", "", "", std::nullopt, std::nullopt, 0}, false},
      {"type of 22 three-byte characters",
       {"a",
        [] {
          std::string t;
          // Lengths count bytes, not characters: 22 characters of three bytes make 66, over the
          // limit of 64.
          for (int i = 0; i < 22; ++i) t += "\xe2\x82\xac";
          return t;
        }(),
        "", std::nullopt, std::nullopt, 0},
       false},
      {"entityId of 65536 bytes", {"a", "t", std::string(65536, 'e'), std::nullopt, std::nullopt, 0}, true},
      {"entityId of 65537 bytes", {"a", "t", std::string(65537, 'e'), std::nullopt, std::nullopt, 0}, false},
      {"payload of exactly 2 MiB", make_intent("a", Json(payload_at_limit)), true},
      {"payload one byte over", make_intent("a", Json(payload_at_limit + "x")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = validate_intent(c.intent);
    EXPECT_EQ(valid.ok(), c.valid);
    if (!valid.ok()) {
      EXPECT_EQ(valid.error().message, "invalid intent");
    }
  }
}

TEST(IntentsSave, RefusesBeforeLookingTheAccountUpAndChangesNothing) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  ASSERT_TRUE(outbox_intents_save(env.caches, "a1", {make_intent("kept")}).ok());

  // The message about the count, not about a malformed intent, shows which test runs first.
  std::vector<Intent> too_many(5001, make_intent(""));  // every one malformed: the count is tested first
  // The good intent stands before the bad one, so a save that wrote as it checked would leave
  // "fine" in the queue.
  std::vector<Intent> with_bad = {make_intent("fine"), make_intent("bad one")};
  struct Case {
    const char* name;
    const char* account;
    // Points at the vectors instead of copying them, so they must outlive the cases.
    const std::vector<Intent>* intents;
    const char* error;
  };
  const std::vector<Intent> one = {make_intent("x")};
  const Case cases[] = {
      {"5001 intents", "a1", &too_many, "too many queued actions"},
      {"5001 intents, account not open", "closed", &too_many, "too many queued actions"},
      {"a malformed intent", "a1", &with_bad, "invalid intent"},
      {"a malformed intent, account not open", "closed", &with_bad, "invalid intent"},
      {"account not open", "closed", &one, "the account's cache is not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = outbox_intents_save(env.caches, c.account, *c.intents);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, c.error);
    // Checked after every refusal: the earlier queue must still be there, with nothing added.
    EXPECT_EQ(loaded_op_ids(env), std::vector<std::string>{"kept"});
  }
}

TEST(IntentsSave, StoresFiveThousandAndKeepsTheOrderAcrossAReopen) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  std::vector<Intent> intents;
  // Ids run downwards from op-4999 to op-0, so a load sorted by op id or left in an index's order
  // would not match. 5000 is also the largest count accepted, as 5001 is refused above.
  for (int i = 0; i < 5000; ++i) intents.push_back(make_intent("op-" + std::to_string(4999 - i)));
  ASSERT_TRUE(outbox_intents_save(env.caches, "a1", intents).ok());
  // Closing and reopening makes the load read what was stored, so the order cannot come from
  // memory.
  ASSERT_TRUE(cache::cache_close(env.caches, "a1").ok());
  ASSERT_TRUE(env.open("a1").ok());
  const auto ids = loaded_op_ids(env);
  ASSERT_EQ(ids.size(), 5000u);
  // ASSERT stops at the first mismatch instead of reporting thousands.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(ids[i], "op-" + std::to_string(4999 - i));
}

TEST(IntentsSave, ReplacesTheWholeQueueAndDropsStatesOfGoneIntents) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  ASSERT_TRUE(outbox_intents_save(env.caches, "a1", {make_intent("A"), make_intent("B"), make_intent("C")}).ok());
  EXPECT_EQ(loaded_op_ids(env), (std::vector<std::string>{"A", "B", "C"}));
  // B gets a cancel and an attempt, C only an attempt. The next save drops B and keeps C, so one
  // state must go and the other stay.
  ASSERT_TRUE(outbox_intent_state(env.caches, "a1", "B", true, true).ok());
  ASSERT_TRUE(outbox_intent_state(env.caches, "a1", "C", false, true).ok());

  ASSERT_TRUE(outbox_intents_save(env.caches, "a1", {make_intent("C"), make_intent("A")}).ok());
  EXPECT_EQ(loaded_op_ids(env), (std::vector<std::string>{"C", "A"}));
  // With both flags false the call records nothing and only answers the state. B is back at the
  // defaults, as if it had never been seen.
  EXPECT_EQ(outbox_intent_state(env.caches, "a1", "B", false, false).value().dump(),
            R"({"cancelled":false,"attempts":0})");
  EXPECT_EQ(outbox_intent_state(env.caches, "a1", "C", false, false).value().dump(),
            R"({"cancelled":false,"attempts":1})");

  // Rows of schema version 1 (no account) are never loaded and go with the next save.
  test::execute_sql(env,
                    "INSERT INTO outbox (op_id, position, type, entity_id, created_at) VALUES ('old', 0, 't', 'e', 1)");
  EXPECT_EQ(loaded_op_ids(env), (std::vector<std::string>{"C", "A"}));
  ASSERT_TRUE(outbox_intents_save(env.caches, "a1", {}).ok());
  EXPECT_TRUE(loaded_op_ids(env).empty());
  // Op ids are unique in the table, so inserting "old" a second time works only if the save
  // removed the first row.
  test::execute_sql(env,
                    "INSERT INTO outbox (op_id, position, type, entity_id, created_at, account_id) VALUES ('old', 0, "
                    "'t', 'e', 1, 'a1')");
  EXPECT_EQ(loaded_op_ids(env), std::vector<std::string>{"old"});  // so "old" was really gone
  // C had one attempt; the empty save dropped its state along with the queue.
  EXPECT_EQ(outbox_intent_state(env.caches, "a1", "C", false, false).value()["attempts"], 0);
}

TEST(IntentsSave, ADuplicateOpIdFailsAndKeepsThePreviousQueue) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  ASSERT_TRUE(outbox_intents_save(env.caches, "a1", {make_intent("A")}).ok());
  ASSERT_TRUE(outbox_intent_state(env.caches, "a1", "A", false, true).ok());
  // The second B breaks the unique op id after the old queue has been replaced by the first one.
  // The save must therefore be undone as a whole, which brings back both A and its attempt count.
  auto saved = outbox_intents_save(env.caches, "a1", {make_intent("B"), make_intent("B")});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "UNIQUE constraint failed: outbox.op_id");
  EXPECT_EQ(loaded_op_ids(env), std::vector<std::string>{"A"});
  EXPECT_EQ(outbox_intent_state(env.caches, "a1", "A", false, false).value()["attempts"], 1);
  // A row under another account id keeps its op id, and the save leaves it alone.
  test::execute_sql(env,
                    "INSERT INTO outbox (op_id, position, type, entity_id, created_at, account_id) VALUES ('X', 0, "
                    "'t', 'e', 1, 'b2')");
  // Op ids are unique across the table and not per account, so the row of "b2" blocks "X" here.
  saved = outbox_intents_save(env.caches, "a1", {make_intent("X")});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "UNIQUE constraint failed: outbox.op_id");
  ASSERT_TRUE(outbox_intents_save(env.caches, "a1", {}).ok());
  EXPECT_EQ(loaded_op_ids(env, "a1"), std::vector<std::string>{});
}

TEST(IntentsLoad, AnswersEveryKeyAndReadsStoredValuesLeniently) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  // An empty entity id and a negative creation time are both allowed and must come back unchanged.
  Intent full{"A", "mark-read", "", 42, Json::parse(R"({"b":1,"a":2})"), -7};
  ASSERT_TRUE(outbox_intents_save(env.caches, "a1", {full, make_intent("B", Json(nullptr))}).ok());
  auto loaded = test::as_tree(outbox_intents_load(env.caches, "a1"));
  ASSERT_TRUE(loaded.ok());
  // Compares the raw text, because parsing would hide a missing key or a changed key order. B's
  // null payload and absent asOf are both written out as null, and the keys inside a payload come
  // back sorted.
  EXPECT_EQ(
      std::string(outbox_intents_load(env.caches, "a1").value().view()),
      R"([{"opId":"A","type":"mark-read","entityId":"","asOf":42,"payload":{"a":2,"b":1},"createdAt":-7},)"
      R"({"opId":"B","type":"archive","entityId":"thread-1","asOf":null,"payload":null,"createdAt":1700000000000}])");

  // A payload that is no longer JSON loads as null and the rest of its row survives, so one
  // damaged value does not block the queue.
  test::execute_sql(env, "UPDATE outbox SET payload = 'not json' WHERE op_id = 'A'");
  loaded = test::as_tree(outbox_intents_load(env.caches, "a1"));
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded.value()[0]["payload"].is_null());
  EXPECT_EQ(loaded.value()[0]["asOf"], 42);

  // A wrong type in as_of is not forgiven the way a bad payload is: B's row makes the whole load
  // fail, A included. The index in the message counts from 0, so 3 is the fourth column read.
  test::execute_sql(env, "UPDATE outbox SET as_of = 'text' WHERE op_id = 'B'");
  loaded = test::as_tree(outbox_intents_load(env.caches, "a1"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "Invalid column type Text at index: 3, name: as_of");
}

TEST(IntentState, RecordsCancelsOnceAndCountsAttempts) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  struct Step {
    bool cancel;
    bool attempt;
    const char* answer;
  };
  // The steps build on one another, as all of them use the same op id. A cancel stays set when
  // later calls pass false, and each attempt adds one: after two attempts and a cancel, the last
  // step gives cancelled with three.
  const Step steps[] = {
      {false, false, R"({"cancelled":false,"attempts":0})"}, {false, true, R"({"cancelled":false,"attempts":1})"},
      {false, true, R"({"cancelled":false,"attempts":2})"},  {true, false, R"({"cancelled":true,"attempts":2})"},
      {false, false, R"({"cancelled":true,"attempts":2})"},  {true, true, R"({"cancelled":true,"attempts":3})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.answer);
    // The op id was never saved to the queue; a state can be recorded without its intent.
    auto state = outbox_intent_state(env.caches, "a1", "never-queued", step.cancel, step.attempt);
    ASSERT_TRUE(state.ok()) << state.error().message;
    EXPECT_EQ(state.value().dump(), step.answer);
  }

  // An op id of 256 bytes is one too long, and it is reported before the closed account, the same
  // order as in a save.
  auto refused = outbox_intent_state(env.caches, "closed", std::string(256, 'a'), true, false);
  EXPECT_EQ(refused.error().message, "invalid intent");
  auto closed = outbox_intent_state(env.caches, "closed", "fine", false, false);
  EXPECT_EQ(closed.error().message, "the account's cache is not open");
}

}  // namespace
}  // namespace velmo::outbox
