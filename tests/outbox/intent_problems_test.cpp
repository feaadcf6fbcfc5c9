/*
 * Checks the store of failed intents kept for an account: reading a problem from JSON, putting,
 * listing and deleting it. The store tests start from a new environment in which only "a1" is
 * opened, so "closed" stands for an account without an open cache. Problems are built by
 * make_problem and read back through listed_failures, where the failure times serve both as sort
 * keys and as marks of which entries are present.
 */
#include "outbox/intent_problems.hpp"

#include <gtest/gtest.h>

#include "cache/test_cache.hpp"
#include "outbox/intents.hpp"

namespace velmo::outbox {
namespace {

// The intent is filled by position: op id, type, entity id, as_of, payload, created_at. The
// defaults pass every check, so a test spoils just the field it is about.
IntentProblem make_problem(std::string op_id, std::string reason = "refused", std::int64_t failed_at = 5) {
  return IntentProblem{Intent{std::move(op_id), "trash", "e-1", std::nullopt, std::nullopt, 10}, std::move(reason),
                       failed_at};
}

// A failed listing is recorded as a test failure and gives an empty vector, so the caller's
// comparison fails too instead of reading a missing value.
std::vector<std::int64_t> listed_failures(test::CacheEnvironment& env) {
  auto listed = test::as_tree(outbox_problem_list(env.caches, "a1"));
  EXPECT_TRUE(listed.ok()) << listed.error().message;
  std::vector<std::int64_t> times;
  if (listed.ok())
    for (const auto& problem : listed.value()) times.push_back(problem["failedAt"].get<std::int64_t>());
  return times;
}

TEST(ReadIntentProblem, AcceptsObjectsAndArraysOfThree) {
  const char* intent = R"({"opId":"a","type":"t","entityId":"e","createdAt":1})";
  struct Case {
    std::string json;
    bool accepted;
  };
  // An array is read by position as intent, reason, failedAt and needs all three. An incomplete
  // intent fails the whole problem, and a null reason does not count as a string.
  const Case cases[] = {
      {std::string(R"({"intent":)") + intent + R"(,"reason":"refused","failedAt":3})", true},
      {std::string("[") + intent + R"(,"refused",3])", true},
      {std::string("[") + intent + R"(,"refused"])", false},
      {std::string(R"({"intent":)") + intent + R"(,"reason":"refused"})", false},
      {R"({"intent":{"opId":"a"},"reason":"refused","failedAt":3})", false},
      {std::string(R"({"intent":)") + intent + R"(,"reason":null,"failedAt":3})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_intent_problem(Json::parse(c.json)).ok(), c.accepted);
  }
}

TEST(ProblemPut, ChecksTheIntentThenTheReasonBeforeTheAccount) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  IntentProblem big_payload = make_problem("p");
  // As JSON text the string gains two quotes, 2097154 bytes in all, which is over the 2097152
  // allowed.
  big_payload.intent.payload = Json(std::string(2097152, 'x'));
  struct Case {
    const char* name;
    const char* account;
    IntentProblem problem;
    const char* error;  // nullptr: stored
  };
  // Several cases break more than one rule, so the message shows which check came first. The first
  // one has a bad op id, an empty reason and a closed account, and must report the intent.
  const Case cases[] = {
      {"op id with a space, empty reason", "closed", make_problem("a b", ""), "invalid intent"},
      {"payload over 2 MiB", "a1", big_payload, "invalid intent"},
      {"empty reason", "closed", make_problem("p", ""), "invalid reason"},
      {"reason of 257 bytes", "a1", make_problem("p", std::string(257, 'r')), "invalid reason"},
      {"reason of 256 bytes", "a1", make_problem("p", std::string(256, 'r')), nullptr},
      {"account not open", "closed", make_problem("p"), "the account's cache is not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = outbox_problem_put(env.caches, c.account, c.problem);
    if (c.error == nullptr) {
      EXPECT_TRUE(put.ok()) << put.error().message;
      continue;
    }
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().message, c.error);
  }
  // Only the 256-byte reason was stored; the refused puts left nothing behind.
  EXPECT_EQ(listed_failures(env), std::vector<std::int64_t>{5});
}

TEST(ProblemList, AnswersLatestFirstWithTheLaterPutWinning) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  ASSERT_TRUE(outbox_problem_put(env.caches, "a1", make_problem("a", "refused", 5)).ok());
  ASSERT_TRUE(outbox_problem_put(env.caches, "a1", make_problem("b", "refused", 9)).ok());
  ASSERT_TRUE(outbox_problem_put(env.caches, "a1", make_problem("c", "refused", -7)).ok());
  // Same op id as the entry put with -7, so it replaces that one: the list then holds 9, 7, 5 and
  // no -7.
  IntentProblem again = make_problem("c", "gone", 7);
  again.intent.payload = Json::parse(R"({"z":1,"y":[true]})");
  again.intent.as_of = 3;
  ASSERT_TRUE(outbox_problem_put(env.caches, "a1", again).ok());
  EXPECT_EQ(listed_failures(env), (std::vector<std::int64_t>{9, 7, 5}));

  auto listed = test::as_tree(outbox_problem_list(env.caches, "a1"));
  // Object keys come back sorted, "y" before "z", whatever order they were put in.
  EXPECT_EQ(listed.value()[1].dump(),
            R"({"intent":{"opId":"c","type":"trash","entityId":"e-1","asOf":3,"payload":{"y":[true],"z":1},)"
            R"("createdAt":10},"reason":"gone","failedAt":7})");
  EXPECT_TRUE(listed.value()[0]["intent"]["payload"].is_null());

  // Problems do not follow the queue.
  ASSERT_TRUE(outbox_intents_save(env.caches, "a1", {}).ok());
  EXPECT_EQ(listed_failures(env).size(), 3u);
}

TEST(ProblemDelete, RemovesOneAndIgnoresUnknownIds) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("a1").ok());
  ASSERT_TRUE(outbox_problem_put(env.caches, "a1", make_problem("a", "refused", 1)).ok());
  ASSERT_TRUE(outbox_problem_put(env.caches, "a1", make_problem("b", "refused", 2)).ok());
  // An empty id, which a put would refuse, is simply unknown here. The known id comes last, so all
  // three calls must answer null alike.
  for (const char* op_id : {"", "unknown", "a"}) {
    SCOPED_TRACE(op_id);
    auto deleted = outbox_problem_delete(env.caches, "a1", op_id);
    ASSERT_TRUE(deleted.ok());
    EXPECT_TRUE(deleted.value().is_null());
  }
  EXPECT_EQ(listed_failures(env), std::vector<std::int64_t>{2});
  EXPECT_EQ(outbox_problem_list(env.caches, "closed").error().message, "the account's cache is not open");
  EXPECT_EQ(outbox_problem_delete(env.caches, "closed", "b").error().message, "the account's cache is not open");
}

}  // namespace
}  // namespace velmo::outbox
