/*
 * Exercises the life of a stored send, from reading its JSON to removing its row. The two reader
 * tests work on plain JSON without a cache; the others run against an account "a1" opened for each
 * test, and use the name "closed" for an account that has not been opened. Sends go in through
 * put, move between states through claim, update and recover, and leave through take or an update
 * to "gone". Results are mostly checked by listing the account again, so a wrong answer and a
 * wrong stored row both show up. Raw SQL sets up rows the commands would not write.
 */
#include "outbox/sends.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "cache/connection.hpp"
#include "cache/test_cache.hpp"
#include "test_outbox.hpp"

namespace velmo::outbox {
namespace {

// The payload text names "to" before "subject" on purpose or not, but Json sorts object keys, so
// it is stored and compared as {"subject":...,"to":...}. Tests that need another kind or payload
// overwrite the field afterwards.
NewSend make_send(std::string op_id, std::vector<SendFile> files = {}) {
  return NewSend{std::move(op_id), "new", Json::parse(R"({"to":["x@example.test"],"subject":"hi"})"), std::move(files)};
}

// The two files differ in name, type and content, so a swapped order or a mixed-up column changes
// the compared result.
std::vector<SendFile> two_files() {
  return {{"a.txt", "text/plain", "YQ=="}, {"b.png", "image/png", "iVBORw0KGgo="}};
}

// Sets the state and leaves the other fields at their defaults, which an update treats as omitted.
// Tests then fill in just the fields they want changed.
SendUpdate update_to(std::string state) {
  SendUpdate update;
  update.state = std::move(state);
  return update;
}

// The listed send with `op_id`, or null.
OrderedJson listed(test::CacheEnvironment& env, const std::string& op_id) {
  // Lists afresh on each call, so a caller sees the stored row as it is now; a copy held from an
  // earlier call does not follow later updates.
  auto list = outbox_send_list(env.caches, "a1");
  EXPECT_TRUE(list.ok()) << list.error().message;
  // A failed listing also ends in the null below, but the expectation above has by then failed the
  // test, so it can't pass for a send that is merely absent.
  if (list.ok())
    for (auto& send : list.value())
      if (send["opId"] == op_id) return send;
  return nullptr;
}

// GoogleTest builds a new fixture object for each test, so op ids such as "s" can be reused
// between tests without meeting the unique constraint.
class SendsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on "a1" being
  // open.
  void SetUp() override { ASSERT_TRUE(env.open("a1").ok()); }
  test::CacheEnvironment env;
};

TEST(ReadNewSend, TakesObjectsOrArraysAndRefusesNullFiles) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // The array form gives op id, kind, payload and files by position, and the files may be left off
  // the end. Unknown object keys, such as "x", are ignored. A file can also be an array, but it
  // needs its three values: ["f","t"] is refused.
  const Case cases[] = {
      {R"({"opId":"a","kind":"new","payload":null})", true},
      {R"({"opId":"a","kind":"new","payload":{},"files":[{"filename":"f","type":"t","content":""}],"x":1})", true},
      {R"(["a","new",{},[["f","t","c"]]])", true},
      {R"(["a","new",{}])", true},
      {R"(["a","new"])", false},
      {R"({"opId":"a","kind":"new"})", false},  // payload is required, null is a value
      {R"({"opId":"a","kind":"new","payload":{},"files":null})", false},
      {R"({"opId":"a","kind":"new","payload":{},"files":[["f","t"]]})", false},
      {R"({"opId":"a","kind":"new","payload":{},"files":[{"filename":"f","type":"t","content":1}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_new_send(Json::parse(c.json)).ok(), c.accepted);
  }
}

TEST(ReadSendUpdate, KeepsAbsentValuesApartFromGivenOnes) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // The array form runs from the state to the drop-files flag, and values after the state may be
  // left off. Null is accepted for optional values but not for the state or dropFiles, and numbers
  // must be whole and not quoted.
  const Case cases[] = {
      {R"({"state":"queued"})", true},
      {R"(["failed",1,2,"e",500,null,null,true])", true},
      {R"(["failed",1])", true},
      {R"({"state":null})", false},
      {R"({})", false},
      {R"({"state":"sent","dropFiles":null})", false},
      {R"({"state":"sent","attempts":1.5})", false},
      {R"({"state":"sent","lastStatus":"500"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_send_update(Json::parse(c.json)).ok(), c.accepted);
  }
  // For result and lastError, null reads the same as leaving the key out: neither holds a value. A
  // missing dropFiles reads as false, so files are dropped on request and not by default.
  auto update = read_send_update(Json::parse(R"({"state":"sent","result":null,"payload":{"a":1},"lastError":null})"));
  ASSERT_TRUE(update.ok());
  EXPECT_FALSE(update.value().result.has_value());
  EXPECT_FALSE(update.value().last_error.has_value());
  EXPECT_EQ(update.value().payload, Json::parse(R"({"a":1})"));
  EXPECT_FALSE(update.value().drop_files);
}

TEST_F(SendsTest, PutEnforcesEveryLimitBeforeTheAccountIsLookedUp) {
  // With the quotes the text is 2097150 + 2 = 2097152 bytes, exactly 2 MiB. Adding one more "x" in
  // the p2 case gives 2097153, the smallest size that must be refused.
  const std::string at_limit(2097152 - 2, 'x');  // the compact text adds two quotes
  // 64 * 1024 * 1024 bytes, summed over the files of one send. The c1 case stores 67108854 + 10
  // bytes, exactly the limit; c2 has 11 bytes in its second file and goes one over.
  const std::size_t content_limit = 67108864;
  std::vector<SendFile> fifty(50, SendFile{"f", "t", "c"});
  std::vector<SendFile> fifty_one(51, SendFile{"f", "t", "c"});
  auto with_payload = [](std::string op_id, Json payload) {
    NewSend send = make_send(std::move(op_id));
    send.payload = std::move(payload);
    return send;
  };
  // The op id is built from the kind, so the accepted kinds don't collide in the table.
  // "k-Forward" is itself a valid op id, so that refusal can come from the kind alone.
  auto with_kind = [](std::string kind) {
    NewSend send = make_send("k-" + kind);
    send.kind = std::move(kind);
    return send;
  };
  struct Case {
    const char* name;
    NewSend send;
    const char* error;  // nullptr: stored
  };
  // Accepted sends stay stored for the rest of the loop, so each needs its own op id. In the p3
  // case the 2097148 "y" bytes plus two quotes and two brackets make exactly 2 MiB; the four
  // blanks of the input would push it over if the raw text were measured.
  const Case cases[] = {
      {"opId of 255 bytes", make_send(std::string(255, '!')), nullptr},
      {"opId of 256 bytes", make_send(std::string(256, 'a')), "invalid send"},
      {"empty opId", make_send(""), "invalid send"},
      {"opId with a space", make_send("a b"), "invalid send"},
      {"opId with byte 127", make_send("a\x7f"), "invalid send"},
      {"opId with a byte above 127", make_send("a\xc3\xa9"), "invalid send"},
      {"kind Forward", with_kind("Forward"), "invalid send"},
      {"kind reply", with_kind("reply"), nullptr},
      {"kind forward-thread", with_kind("forward-thread"), nullptr},
      {"payload text of exactly 2 MiB", with_payload("p1", Json(at_limit)), nullptr},
      {"payload text one byte over", with_payload("p2", Json(at_limit + "x")), "the message is too large"},
      {"blanks in the sent JSON do not count",
       with_payload("p3", Json::parse("[  \"" + std::string(2097152 - 4, 'y') + "\"  ]")), nullptr},
      {"50 files", make_send("f50", fifty), nullptr},
      {"51 files", make_send("f51", fifty_one), "invalid attachments"},
      {"64 MiB of content",
       make_send("c1", {{"a", "t", std::string(content_limit - 10, 'c')}, {"b", "t", "0123456789"}}), nullptr},
      {"64 MiB and one byte",
       make_send("c2", {{"a", "t", std::string(content_limit - 10, 'c')}, {"b", "t", "0123456789+"}}),
       "invalid attachments"},
      {"filename of 255 bytes", make_send("n1", {{std::string(255, 'n'), "t", ""}}), nullptr},
      {"filename of 256 bytes", make_send("n2", {{std::string(256, 'n'), "t", ""}}), "invalid attachments"},
      {"empty filename", make_send("n3", {{"", "t", ""}}), "invalid attachments"},
      {"type of 255 bytes", make_send("t1", {{"f", std::string(255, 't'), ""}}), nullptr},
      {"type of 256 bytes", make_send("t2", {{"f", std::string(256, 't'), ""}}), "invalid attachments"},
      {"empty type", make_send("t3", {{"f", "", ""}}), "invalid attachments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bad input is first sent to the unopened account. Getting the limit's own message, and not
    // the one about the cache, proves that the limits are checked before the account is looked up.
    if (c.error != nullptr) {
      auto refused = outbox_send_put(env.caches, "closed", c.send);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message, c.error);
    }
    auto put = outbox_send_put(env.caches, "a1", c.send);
    if (c.error == nullptr) {
      ASSERT_TRUE(put.ok()) << put.error().message;
      EXPECT_TRUE(put.value().is_null());
      // The count comes from the stored rows as listed, so it also shows that a send of 50 files
      // kept them all.
      EXPECT_EQ(listed(env, c.send.op_id)["fileCount"], c.send.files.size());
    } else {
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.error().message, c.error);
      // A refused send must leave no row behind, not even one without files.
      EXPECT_TRUE(listed(env, c.send.op_id).is_null());
    }
  }
  // The counterpart to the loop: a send within every limit gets past the checks and then fails on
  // the account.
  EXPECT_EQ(outbox_send_put(env.caches, "closed", make_send("ok")).error().message, "the account's cache is not open");
}

// The second put brings a different file, so the test would notice if its file had been added to
// the stored send or had replaced the first two. The message is SQLite's own text for the broken
// constraint, passed on unchanged.
TEST_F(SendsTest, PutOfAStoredOpIdFailsAndLeavesTheSendAsItWas) {
  ASSERT_TRUE(outbox_send_put(env.caches, "a1", make_send("s", two_files())).ok());
  auto again = outbox_send_put(env.caches, "a1", make_send("s", {{"other", "t", "zz"}}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "UNIQUE constraint failed: sends.op_id");
  auto taken = outbox_send_take(env.caches, "a1", "s");
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value()["files"].dump(), R"([{"filename":"a.txt","type":"text/plain","content":"YQ=="},)"
                                           R"({"filename":"b.png","type":"image/png","content":"iVBORw0KGgo="}])");
}

// Follows one send, "s", through its states. Each step starts from the row the previous one left,
// so the blocks can't be reordered.
TEST_F(SendsTest, ASendPassesThroughEveryState) {
  // Taken before the put, so it is a lower bound for createdAt. It is used again below as the base
  // for a next attempt one hour (3600000 ms) ahead.
  const std::int64_t before = static_cast<std::int64_t>(now_millis());
  ASSERT_TRUE(outbox_send_put(env.caches, "a1", make_send("s", two_files())).ok());
  OrderedJson send = listed(env, "s");
  EXPECT_EQ(send["state"], "queued");
  EXPECT_EQ(send["attempts"], 0);
  EXPECT_EQ(send["nextAttemptAt"], 0);
  EXPECT_EQ(send["createdAt"], send["updatedAt"]);
  EXPECT_GE(send["createdAt"].get<std::int64_t>(), before);
  EXPECT_FALSE(send.contains("files"));
  // Collects the keys in the order they are written, which OrderedJson preserves; both a missing
  // key and a moved one fail the comparison.
  std::vector<std::string> keys;
  for (const auto& [key, value] : send.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"opId", "accountId", "kind", "payload", "state", "attempts", "nextAttemptAt",
                                      "lastError", "lastStatus", "result", "createdAt", "updatedAt", "fileCount"}));
  EXPECT_EQ(send["payload"].dump(), R"({"subject":"hi","to":["x@example.test"]})");

  // queued -> sending: handed out once, with its files; neither claim nor take touches it meanwhile.
  auto claimed = outbox_send_claim(env.caches, "a1", "s");
  ASSERT_TRUE(claimed.ok()) << claimed.error().message;
  EXPECT_EQ(claimed.value()["state"], "sending");
  EXPECT_EQ(claimed.value()["files"].size(), 2u);
  EXPECT_EQ(claimed.value()["fileCount"], 2);
  // A send already in "sending" answers null, not an error. That is how a second caller learns
  // that it did not get the send.
  EXPECT_TRUE(outbox_send_claim(env.caches, "a1", "s").value().is_null());
  EXPECT_TRUE(outbox_send_take(env.caches, "a1", "s").value().is_null());
  EXPECT_TRUE(outbox_send_claim(env.caches, "b2-not-its-account", "s").error().message ==
              "the account's cache is not open");

  // sending -> failed, with the bookkeeping; a failed send is claimed whatever its nextAttemptAt.
  SendUpdate failed = update_to("failed");
  failed.attempts = 1;
  // One hour in the future, so the successful claim further down can't be explained by the time
  // having come.
  failed.next_attempt_at = before + 3600000;
  failed.last_error = "network: reset";
  failed.last_status = 503;
  failed.payload = Json::parse(R"({"rewritten":true})");
  ASSERT_TRUE(outbox_send_update(env.caches, "a1", "s", failed).ok());
  send = listed(env, "s");
  EXPECT_EQ(send["state"], "failed");
  EXPECT_EQ(send["attempts"], 1);
  EXPECT_EQ(send["nextAttemptAt"], before + 3600000);
  EXPECT_EQ(send["lastError"], "network: reset");
  EXPECT_EQ(send["lastStatus"], 503);
  EXPECT_EQ(send["payload"].dump(), R"({"rewritten":true})");
  claimed = outbox_send_claim(env.caches, "a1", "s");
  ASSERT_FALSE(claimed.value().is_null());
  EXPECT_EQ(claimed.value()["state"], "sending");

  // sending -> sent with a result and the files dropped; omitted values: error and status cleared,
  // attempts, next attempt and payload kept.
  SendUpdate sent = update_to("sent");
  sent.result = Json::parse(R"({"id":"m-1","sendAt":5})");
  sent.drop_files = true;
  ASSERT_TRUE(outbox_send_update(env.caches, "a1", "s", sent).ok());
  send = listed(env, "s");
  EXPECT_EQ(send["state"], "sent");
  EXPECT_EQ(send["fileCount"], 0);
  // The update to "sent" gave no error or status, and for these two that means clear. For
  // attempts, the next attempt and the payload, omitted means keep, so the values of the failed
  // step are still there.
  EXPECT_TRUE(send["lastError"].is_null());
  EXPECT_TRUE(send["lastStatus"].is_null());
  EXPECT_EQ(send["attempts"], 1);
  EXPECT_EQ(send["nextAttemptAt"], before + 3600000);
  EXPECT_EQ(send["payload"].dump(), R"({"rewritten":true})");
  EXPECT_EQ(send["result"].dump(), R"({"id":"m-1","sendAt":5})");
  EXPECT_TRUE(outbox_send_claim(env.caches, "a1", "s").value().is_null());

  // sent -> paused (a result of null keeps the stored one) -> queued with attempts back to 0.
  SendUpdate paused = update_to("paused");
  paused.result = std::nullopt;
  ASSERT_TRUE(outbox_send_update(env.caches, "a1", "s", paused).ok());
  EXPECT_EQ(listed(env, "s")["result"].dump(), R"({"id":"m-1","sendAt":5})");
  EXPECT_TRUE(outbox_send_claim(env.caches, "a1", "s").value().is_null());
  SendUpdate retry = update_to("queued");
  // Zero has to be given explicitly: an omitted count would keep the 1 stored by the failed step.
  retry.attempts = 0;
  ASSERT_TRUE(outbox_send_update(env.caches, "a1", "s", retry).ok());
  EXPECT_EQ(listed(env, "s")["state"], "queued");
  EXPECT_EQ(listed(env, "s")["attempts"], 0);

  // queued -> taken: answered as stored, then gone.
  auto taken = outbox_send_take(env.caches, "a1", "s");
  ASSERT_TRUE(taken.ok());
  // The answer shows the state from before the removal, so take does not pass through "sending" as
  // claim does. The files are empty because the update to "sent" dropped them.
  EXPECT_EQ(taken.value()["state"], "queued");
  EXPECT_EQ(taken.value()["files"].size(), 0u);
  EXPECT_TRUE(listed(env, "s").is_null());
  EXPECT_TRUE(outbox_send_take(env.caches, "a1", "s").value().is_null());
}

// Refusals, an unknown op id, dropped files and "gone" are checked on one stored send, which must
// come through the refusals unchanged.
TEST_F(SendsTest, UpdateRefusesBadInputAndIgnoresUnknownSends) {
  ASSERT_TRUE(outbox_send_put(env.caches, "a1", make_send("s", two_files())).ok());
  SendUpdate gone_too_large = update_to("gone");
  // With its two quotes the payload text is 2097154 bytes, two over the limit.
  gone_too_large.payload = Json(std::string(2097152, 'x'));
  struct Case {
    const char* name;
    const char* account;
    const char* op_id;
    SendUpdate update;
    const char* error;  // nullptr: null answer
  };
  // The first three cases show that the state and the payload size are checked before the account,
  // and that "gone" does not skip the size check although it removes the row. An unknown op id is
  // a success with a null answer.
  const Case cases[] = {
      {"unknown state", "closed", "s", update_to("Queued"), "invalid state"},
      {"gone with a payload over 2 MiB", "closed", "s", gone_too_large, "the message is too large"},
      {"gone with a payload over 2 MiB, open", "a1", "s", gone_too_large, "the message is too large"},
      {"account not open", "closed", "s", update_to("paused"), "the account's cache is not open"},
      {"unknown op id", "a1", "nobody", update_to("paused"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = outbox_send_update(env.caches, c.account, c.op_id, c.update);
    if (c.error == nullptr) {
      ASSERT_TRUE(updated.ok()) << updated.error().message;
      EXPECT_TRUE(updated.value().is_null());
    } else {
      ASSERT_FALSE(updated.ok());
      EXPECT_EQ(updated.error().message, c.error);
    }
  }
  // One send, still queued: the refused "gone" did not delete it, and the update for "nobody" did
  // not create a row.
  EXPECT_EQ(outbox_send_list(env.caches, "a1").value().size(), 1u);
  EXPECT_EQ(listed(env, "s")["state"], "queued");

  // Dropping files keeps the send; "gone" removes it with its files.
  SendUpdate drop = update_to("failed");
  drop.drop_files = true;
  ASSERT_TRUE(outbox_send_update(env.caches, "a1", "s", drop).ok());
  EXPECT_EQ(listed(env, "s")["fileCount"], 0);
  ASSERT_TRUE(outbox_send_put(env.caches, "a1", make_send("t", two_files())).ok());
  ASSERT_TRUE(outbox_send_update(env.caches, "a1", "t", update_to("gone")).ok());
  EXPECT_TRUE(listed(env, "t").is_null());
  ASSERT_TRUE(outbox_send_put(env.caches, "a1", make_send("t")).ok());  // no files were left behind
  EXPECT_EQ(listed(env, "t")["fileCount"], 0);
}

// Claim has to read the files and mark the send in one step. If the mark stayed after a failed
// read, the send would sit in "sending" with nobody working on it.
TEST_F(SendsTest, ClaimFailsWhenTheFilesCannotBeReadAndKeepsTheSendClaimable) {
  ASSERT_TRUE(outbox_send_put(env.caches, "a1", make_send("s", two_files())).ok());
  // Positions count from 0, so this breaks the second file, "b.png". The first can still be read,
  // which makes the failure come part-way through the files.
  test::execute_sql(env, "UPDATE send_files SET content = x'00' WHERE position = 1");
  auto claimed = outbox_send_claim(env.caches, "a1", "s");
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().message, "Invalid column type Blob at index: 2, name: content");
  EXPECT_EQ(listed(env, "s")["state"], "queued");
  test::execute_sql(env, "UPDATE send_files SET content = 'fixed' WHERE position = 1");
  claimed = outbox_send_claim(env.caches, "a1", "s");
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(claimed.value()["files"][1]["content"], "fixed");
}

TEST_F(SendsTest, ListOrdersByCreationThenOpIdAndToleratesBadPayloads) {
  // Stored in an order that matches neither the op ids nor the expected list, so insertion order
  // can't produce the right answer by chance.
  for (const char* op_id : {"c", "b", "a", "d"}) ASSERT_TRUE(outbox_send_put(env.caches, "a1", make_send(op_id)).ok());
  // Fixed times replace the clock, since several puts can fall within one millisecond. With d at
  // 1, b and c tied at 2 and a keeping its real time, the order is d, b, c, a; the op id settles
  // the tie.
  test::execute_sql(env, "UPDATE sends SET created_at = 2 WHERE op_id IN ('c', 'b')");
  test::execute_sql(env, "UPDATE sends SET created_at = 1, payload = 'not json', result = '{broken' WHERE op_id = 'd'");
  auto list = outbox_send_list(env.caches, "a1");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> order;
  for (const auto& send : list.value()) order.push_back(send["opId"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "c", "a"}));
  // Text that does not parse is listed as null, so one damaged row does not hide the account's
  // other sends.
  EXPECT_TRUE(list.value()[0]["payload"].is_null());
  EXPECT_TRUE(list.value()[0]["result"].is_null());
  EXPECT_EQ(list.value()[0].size(), 13u);  // no "files" key in a list
  EXPECT_EQ(outbox_send_list(env.caches, "closed").error().message, "the account's cache is not open");
}

TEST_F(SendsTest, RecoverReturnsEverySendingSendOfTheAccount) {
  EXPECT_EQ(outbox_send_recover(env.caches, "a1").value(), 0);
  for (const char* op_id : {"a", "b", "c"}) ASSERT_TRUE(outbox_send_put(env.caches, "a1", make_send(op_id)).ok());
  ASSERT_FALSE(outbox_send_claim(env.caches, "a1", "a").value().is_null());
  ASSERT_FALSE(outbox_send_claim(env.caches, "a1", "b").value().is_null());
  // Leaves b in "sending" but under another account, while c is put in "sending" without a claim.
  // Recover must therefore count a and c, giving 2, and go by the stored state and account alone.
  test::execute_sql(env, "UPDATE sends SET account_id = 'other' WHERE op_id = 'b'");
  test::execute_sql(env, "UPDATE sends SET state = 'sending' WHERE op_id = 'c'");
  EXPECT_EQ(outbox_send_recover(env.caches, "a1").value(), 2);
  EXPECT_EQ(listed(env, "a")["state"], "queued");
  EXPECT_EQ(listed(env, "c")["state"], "queued");
  EXPECT_TRUE(outbox_send_claim(env.caches, "a1", "b").value().is_null());  // another account's send
  // A second recover finds nothing left to return, so repeating it does no harm.
  EXPECT_EQ(outbox_send_recover(env.caches, "a1").value(), 0);
  EXPECT_EQ(outbox_send_recover(env.caches, "closed").error().message, "the account's cache is not open");
}

}  // namespace
}  // namespace velmo::outbox
