/*
 * Checks how query results are saved, loaded and trimmed for one account, and how entries are read
 * from JSON. The fixture opens account a1 for each test and goes through the public save and load
 * calls; where those cannot show or produce a state, it runs SQL as a job on the same connection.
 * Limits are tested on both sides, with the last accepted and the first refused value.
 */
#include "cache/query_cache.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "test_cache.hpp"

namespace velmo::cache {
namespace {

// Loading answers with ready-made JSON text, the other calls with a JSON value. The text is
// compared as it stands, because parsing and printing it again would hide its member order.
template <class J>
std::string answer_text(const Result<J>& answer) {
  if (!answer.ok()) return "error: " + answer.error().message;
  if constexpr (std::is_same_v<J, JsonText>)
    return std::string(answer.value().view());
  else
    return to_compact_json(answer.value());
}

CachedQuery entry(std::string key, Json value, std::int64_t updated_at) {
  return CachedQuery{std::move(key), std::move(value), updated_at};
}

class QueryCache : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.open("a1").ok()); }

  Result<Json> save(const std::vector<CachedQuery>& put, const std::vector<std::string>& remove = {}) {
    return cache_queries_save(env.caches, "a1", put, remove);
  }
  Json load() { return Json(test::as_tree(cache_queries_load(env.caches, "a1")).release_value()); }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& item : load()) out.push_back(item["key"].get<std::string>());
    return out;
  }
  // Reads the column directly to see the text as stored, which a loaded answer would not prove. An
  // error message is returned in its place, so a failure shows up in the comparison.
  std::string stored_text(const std::string& key) {
    auto answer = run_on_account_cache(env.caches, "a1", [&](Connection& connection) -> Result<Json> {
      auto statement = VELMO_TRY(connection.prepare("SELECT value FROM query_cache WHERE key = ?1"));
      VELMO_TRY(statement.bind_text(1, key));
      VELMO_TRY(statement.step_to_row());
      return Json(VELMO_TRY(statement.column_text(0)));
    });
    return answer.ok() ? answer.value().get<std::string>() : answer.error().message;
  }
  // Answers [cap, cached bytes]; the cap is null as long as none has been recorded.
  Json sync_state() {
    return run_on_account_cache(
               env.caches, "a1",
               [](Connection& connection) -> Result<Json> {
                 auto statement =
                     VELMO_TRY(connection.prepare("SELECT storage_cap_bytes, cached_bytes FROM sync_state"));
                 VELMO_TRY(statement.step_to_row());
                 const auto cap = VELMO_TRY(statement.column_optional_int64(0));
                 return Json::array({cap ? Json(*cap) : Json(nullptr), VELMO_TRY(statement.column_int64(1))});
               })
        .release_value();
  }

  test::CacheEnvironment env;
};

// The answer's records keep "key", "value", "updatedAt" in this order; the values' own members are
// sorted, as stored.
TEST_F(QueryCache, SavesLoadsNewestFirstAndStoresCompactSortedJson) {
  EXPECT_EQ(answer_text(cache_queries_load(env.caches, "a1")), "[]");
  const Json value = parse_json(R"({ "z": 1, "a": [true, null, {"y": 2, "b": "é"}] })").value();
  ASSERT_EQ(answer_text(save({entry("old", 1, 100), entry("new", value, 300), entry("mid", nullptr, 200)})), "null");
  EXPECT_EQ(stored_text("new"), R"({"a":[true,null,{"b":"é","y":2}],"z":1})");
  EXPECT_EQ(stored_text("mid"), "null");
  EXPECT_EQ(answer_text(cache_queries_load(env.caches, "a1")),
            R"([{"key":"new","value":{"a":[true,null,{"b":"é","y":2}],"z":1},"updatedAt":300},)"
            R"({"key":"mid","value":null,"updatedAt":200},{"key":"old","value":1,"updatedAt":100}])");
}

TEST_F(QueryCache, RemovesBeforeWritingAndTheLaterDuplicateWins) {
  ASSERT_TRUE(save({entry("a", 1, 10), entry("b", 1, 10)}).ok());
  // "a" is both removed and written and survives with its new value, which only works if removal
  // comes first. "b" goes, the unknown "zz" is ignored, and "c" keeps the second of its two
  // entries.
  ASSERT_TRUE(save({entry("a", "new", 20), entry("c", "first", 20), entry("c", "second", 30)}, {"a", "b", "zz"}).ok());
  EXPECT_EQ(answer_text(cache_queries_load(env.caches, "a1")),
            R"([{"key":"c","value":"second","updatedAt":30},{"key":"a","value":"new","updatedAt":20}])");
}

TEST_F(QueryCache, SkipsEntriesOverTheLimitsAndStampsMissingTimes) {
  const std::uint64_t before = now_millis();
  const std::string big(kMaxQueryValueBytes - 1, 'v');  // with its quotes: one byte over
  const std::string fits(kMaxQueryValueBytes - 2, 'v');
  ASSERT_EQ(
      answer_text(save({entry("", 1, 5), entry(std::string(1025, 'k'), 1, 5), entry(std::string(1024, 'k'), 1, 5),
                        entry("big", big, 5), entry("fits", fits, 5), entry("zero", 1, 0), entry("negative", 1, -5)})),
      "null");
  const auto loaded = load();
  std::map<std::string, std::int64_t> times;
  for (const auto& item : loaded) times[item["key"].get<std::string>()] = item["updatedAt"].get<std::int64_t>();
  // Seven entries went in. The empty key, the 1025-character key and the oversized value are
  // dropped without failing the save; the other four stay.
  EXPECT_EQ(times.size(), 4u);
  EXPECT_TRUE(times.count(std::string(1024, 'k')));
  EXPECT_TRUE(times.count("fits"));
  for (const char* stamped : {"zero", "negative"}) {
    ASSERT_TRUE(times.count(stamped)) << stamped;
    // A time of zero or below is replaced by the current time, so it cannot be earlier than the
    // clock reading taken before the save.
    EXPECT_GE(times[stamped], static_cast<std::int64_t>(before)) << stamped;
  }
}

TEST_F(QueryCache, RefusesTooManyAndChangesNothing) {
  ASSERT_TRUE(save({entry("kept", 1, 10)}).ok());
  std::vector<CachedQuery> put;
  for (int i = 0; i < 1001; ++i) put.push_back(entry("k" + std::to_string(i), i, 10));
  EXPECT_EQ(answer_text(save(put)), "error: too many queries");
  // The remove list has its own limit of 10000, and going over it must leave "kept" in place
  // although the list names it.
  EXPECT_EQ(answer_text(save({}, std::vector<std::string>(10001, "kept"))), "error: too many queries");
  EXPECT_EQ(keys(), std::vector<std::string>{"kept"});
  // Now both lists are exactly at their limits, 1000 and 10000, and the save goes through. Naming
  // the same key many times is no error.
  put.pop_back();
  EXPECT_EQ(answer_text(save(put, std::vector<std::string>(10000, "kept"))), "null");
}

TEST_F(QueryCache, KeepsTheThousandNewestAcrossSaves) {
  for (int call = 0; call < 2; ++call) {
    std::vector<CachedQuery> put;
    for (int i = 0; i < 600; ++i) {
      // Each call stays below the limit of 1000 entries, but together they write k0 to k1199, with
      // later keys having later times. The 200 oldest are dropped, so the list runs from k1199
      // down to k200.
      const int n = call * 600 + i;
      put.push_back(entry("k" + std::to_string(n), n, 1000 + n));
    }
    ASSERT_TRUE(save(put).ok());
  }
  const auto loaded = load();
  ASSERT_EQ(loaded.size(), 1000u);
  EXPECT_EQ(loaded.front()["key"], "k1199");
  EXPECT_EQ(loaded.back()["key"], "k200");
}

TEST_F(QueryCache, LoadLeavesOutTextsThatNoLongerParse) {
  ASSERT_TRUE(save({entry("good", 1, 10)}).ok());
  ASSERT_TRUE(run_on_account_cache(env.caches, "a1", [](Connection& connection) -> Result<Json> {
                // Written with SQL, since a save only stores text it has made from a JSON value.
                // The row is skipped and the rest still loads.
                VELMO_TRY(connection.execute("INSERT INTO query_cache VALUES ('bad', '{broken', 20)"));
                return Json(nullptr);
              }).ok());
  EXPECT_EQ(keys(), std::vector<std::string>{"good"});
  ASSERT_TRUE(run_on_account_cache(env.caches, "a1", [](Connection& connection) -> Result<Json> {
                // The value parses here, but the time is a text. SQLite keeps a text it cannot
                // convert even in an integer column, and this fails the whole load instead of
                // skipping the row.
                VELMO_TRY(connection.execute("INSERT INTO query_cache VALUES ('odd', '1', 'text')"));
                return Json(nullptr);
              }).ok());
  EXPECT_EQ(answer_text(cache_queries_load(env.caches, "a1")),
            "error: Invalid column type Text at index: 2, name: updated_at");
}

TEST_F(QueryCache, TrimDropsOldEntriesThenTheOldestOverTheCap) {
  // Sizes: LENGTH(key) + LENGTH(value) in characters; "é" counts once.
  auto fill = [&] { ASSERT_TRUE(save({entry("a", 1, 100), entry("b", "ééé", 200), entry("c", 12345, 300)}).ok()); };
  // left is in load order, newest first; recorded is the size expected in sync_state after the
  // trim.
  struct Case {
    const char* name;
    std::int64_t older_than;
    std::int64_t cap;
    const char* answer;
    std::vector<std::string> left;
    std::int64_t recorded;
  };
  // The sizes are a = 1+1 = 2, b = 1+5 = 6 with its quotes, and c = 1+5 = 6, together 14. A cap of
  // 12 drops only a; a cap of 6 drops a, leaving 12, and then b. An age limit of 201 removes the
  // entries stamped 100 and 200.
  const Case cases[] = {
      {"nothing to do", 50, 100, "0", {"c", "b", "a"}, 2 + 6 + 6},
      {"exactly at the cap", 50, 14, "0", {"c", "b", "a"}, 14},
      {"age only", 201, 100, "2", {"c"}, 6},
      {"cap drops the oldest", 50, 12, "1", {"c", "b"}, 12},
      {"cap counts characters", 50, 6, "2", {"c"}, 6},
      {"cap zero", 0, 0, "3", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so what the last one left is removed before the same three
    // entries are written again.
    ASSERT_TRUE(save({}, {"a", "b", "c"}).ok());
    fill();
    EXPECT_EQ(answer_text(cache_trim(env.caches, "a1", c.older_than, c.cap)), c.answer);
    EXPECT_EQ(keys(), c.left);
    // A trim records both the cap it was given and the size that remains, even when it removes
    // nothing.
    EXPECT_EQ(sync_state(), Json::array({c.cap, c.recorded}));
  }
  EXPECT_EQ(answer_text(cache_trim(env.caches, "a1", 0, -1)), "error: invalid cap");
  // Account a2 was never opened; the trim refuses it and does not open it by itself.
  EXPECT_EQ(answer_text(cache_trim(env.caches, "a2", 0, 0)), "error: the account's cache is not open");
}

TEST(ReadCachedQuery, ReadsObjectsAndArraysAndNamesTheFaultyMember) {
  struct Case {
    const char* json;
    const char* expected;  // compact key/value/updatedAt, or the error text
  };
  // Unknown members are ignored and a missing updatedAt reads as 0, which a save later replaces
  // with the current time, while an explicit null is refused. The largest 64-bit signed number is
  // accepted and the next one is not. An array gives key, value and optional time by position.
  const Case cases[] = {
      {R"({"key":"k","value":{"b":1},"updatedAt":5,"other":true})", R"(k {"b":1} 5)"},
      {R"({"key":"k","value":null})", "k null 0"},
      {R"(["k", [1], -7])", "k [1] -7"},
      {R"(["k", 2])", "k 2 0"},
      {R"({"key":"k","value":1,"updatedAt":9223372036854775807})", "k 1 9223372036854775807"},
      {R"({"value":1})", "missing field `key`"},
      {R"({"key":1,"value":1})", "`key` must be a text"},
      {R"({"key":"k"})", "missing field `value`"},
      {R"({"key":"k","value":1,"updatedAt":null})", "`updatedAt` must be a 64-bit signed integer"},
      {R"({"key":"k","value":1,"updatedAt":1.5})", "`updatedAt` must be a 64-bit signed integer"},
      {R"({"key":"k","value":1,"updatedAt":9223372036854775808})", "`updatedAt` must be a 64-bit signed integer"},
      {R"("k")", "a query entry must be an object or an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_cached_query(parse_json(c.json).value());
    if (!read.ok()) {
      EXPECT_EQ(read.error().message, c.expected);
      continue;
    }
    const auto& e = read.value();
    EXPECT_EQ(e.key + " " + to_compact_json(e.value) + " " + std::to_string(e.updated_at), c.expected);
  }
  // One faulty entry fails the whole list, and positions count from 0, so the second element is
  // "entry 1".
  auto list = read_cached_queries(parse_json(R"([{"key":"a","value":1},{"key":"b"}])").value());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message, "entry 1: missing field `value`");
}

}  // namespace
}  // namespace velmo::cache
