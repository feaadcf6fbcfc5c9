// Values the interface stored are checked again on every load. Rows are written here straight into
// the database, past the commands' own checks, as a damaged or older file could hold them.
#include <gtest/gtest.h>

#include "cache/query_cache.hpp"
#include "cache/test_cache.hpp"
#include "outbox/intent_problems.hpp"
#include "outbox/intents.hpp"
#include "outbox/sends.hpp"
#include "test_outbox.hpp"

namespace velmo::outbox {
namespace {

// Far deeper than a recursive walk survives; a load must answer, not crash.
const std::string kDeep = std::string(80'000, '[') + std::string(80'000, ']');

class StoredValues : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.open("a1").ok());
    ASSERT_TRUE(cache::cache_queries_save(env.caches, "a1", {{"q", Json(1), 10}}, {}).ok());
    const Intent intent{"op", "archive", "e-1", std::nullopt, Json(1), 10};
    ASSERT_TRUE(outbox_intents_save(env.caches, "a1", {intent}).ok());
    ASSERT_TRUE(outbox_problem_put(env.caches, "a1", IntentProblem{intent, "refused", 5}).ok());
    ASSERT_TRUE(outbox_send_put(env.caches, "a1", NewSend{"s", "new", Json(1), {}}).ok());
  }
  // Stores `text` as every opaque value of the account.
  void store_everywhere(const std::string& text) {
    const std::string quoted = "'" + text + "'";
    test::execute_sql(env, "UPDATE query_cache SET value = " + quoted);
    test::execute_sql(env, "UPDATE outbox SET payload = " + quoted);
    test::execute_sql(env, "UPDATE intent_problems SET payload = " + quoted);
    test::execute_sql(env, "UPDATE sends SET payload = " + quoted + ", result = " + quoted);
  }
  // What every load answers for the stored values, one line per load.
  std::vector<std::string> loaded() {
    std::vector<std::string> out;
    auto text = [&](const auto& answer, auto pick) {
      if (!answer.ok()) return out.push_back("error: " + answer.error().message);
      out.push_back(pick(answer.value()));
    };
    text(test::as_tree(cache::cache_queries_load(env.caches, "a1")),
         [](const Json& list) { return list.empty() ? std::string("left out") : to_compact_json(list[0]["value"]); });
    text(test::as_tree(outbox_intents_load(env.caches, "a1")),
         [](const OrderedJson& list) { return to_compact_json(list[0]["payload"]); });
    text(test::as_tree(outbox_problem_list(env.caches, "a1")),
         [](const OrderedJson& list) { return to_compact_json(list[0]["intent"]["payload"]); });
    text(outbox_send_list(env.caches, "a1"), [](const OrderedJson& list) {
      return to_compact_json(list[0]["payload"]) + " " + to_compact_json(list[0]["result"]);
    });
    text(outbox_send_claim(env.caches, "a1", "s"), [](const OrderedJson& send) {
      return to_compact_json(send["payload"]) + " " + to_compact_json(send["result"]);
    });
    return out;
  }
  test::CacheEnvironment env;
};

TEST_F(StoredValues, AValueNestedTooDeepReadsAsNoValue) {
  store_everywhere("{\"a\":" + kDeep + "}");
  EXPECT_EQ(loaded(), (std::vector<std::string>{"left out", "null", "null", "null null", "null null"}));
}

TEST_F(StoredValues, ARepeatedKeyKeepsItsLaterValue) {
  store_everywhere(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
  const std::string value = R"({"a":3,"b":{"c":2}})";
  EXPECT_EQ(loaded(), (std::vector<std::string>{value, value, value, value + " " + value, value + " " + value}));
}

}  // namespace
}  // namespace velmo::outbox
