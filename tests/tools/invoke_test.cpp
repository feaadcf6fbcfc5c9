// Command sequences through the headless runner, against real files: the secret store in memory
// (as chosen in an earlier run), an account's encrypted database, its outbox and contacts, and the
// sign-out that removes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace {

using velmo::Json;

// Each call to run starts a new runner process over the same folders. What a later run still sees
// was therefore kept on disk, and what was held in memory is gone.
class InvokeTest : public ::testing::Test {
 protected:
  // Stores the memory choice beforehand, so secret storage is ready from the first call; the
  // passphrase test deletes this file to begin without a choice.
  void SetUp() override {
    m_data = m_temp / "data" / "io.velmomail.desktop.app";
    std::filesystem::create_directories(m_data);
    std::ofstream(m_data / "secret-storage.json") << "{\n  \"fallback\": \"memory\"\n}";
  }

  // Runs the calls in one process; the answers and events, one JSON value per line.
  std::vector<Json> run(const std::vector<Json>& calls) {
    {
      // The enclosing block closes the stream, which flushes the calls to disk before the runner
      // reads them.
      std::ofstream in(m_temp / "calls.jsonl");
      for (const auto& call : calls) in << call.dump() << "\n";
    }
    // HOME and the XDG folders point into the temporary folder, which keeps the runner away from
    // the user's own files, and the session bus address leads nowhere, so no desktop secret
    // service answers. VELMO_INVOKE must be a string literal, as it is joined to its neighbours at
    // compile time. Standard error is dropped so that the answers file holds standard output
    // alone.
    const std::string command = "env HOME='" + m_temp.path().string() + "' XDG_DATA_HOME='" +
                                (m_temp / "data").string() + "' XDG_CONFIG_HOME='" + (m_temp / "config").string() +
                                "' XDG_CACHE_HOME='" + (m_temp / "cache").string() +
                                "' DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent " VELMO_INVOKE " < '" +
                                (m_temp / "calls.jsonl").string() + "' > '" + (m_temp / "answers.jsonl").string() +
                                "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<Json> answers;
    std::ifstream out(m_temp / "answers.jsonl");
    // A line that is not JSON makes parse throw, which fails the test.
    for (std::string line; std::getline(out, line);) answers.push_back(Json::parse(line));
    return answers;
  }

  velmo::testing::TempDir m_temp;
  std::filesystem::path m_data;
};

// Builds one input line for the runner; a command without arguments gets an empty object.
Json call(const char* name, Json args = Json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }

TEST_F(InvokeTest, AnAccountsStoreLivesAndGoesWithItsSecrets) {
  const Json account = {{"accountId", "acc-1"}};
  // Takes its argument by value and adds the account id, so each call states only what differs.
  auto with = [&](Json more) {
    more["accountId"] = "acc-1";
    return more;
  };
  // The runner finishes each call before it reads the next, so answers[i] belongs to the call at
  // position i as long as no event is printed between them. The order matters: the cursor is read
  // before the cache is opened, after it is set, and again after sign-out.
  const auto answers = run({
      call("secret_storage_status"),
      call("cache_cursor_get", account),
      call("cache_open", account),
      call("cache_open", account),
      call("cache_cursor_set", with({{"cursor", 42}})),
      call("cache_cursor_get", account),
      call("outbox_intents_save",
           with({{"intents", Json::parse(R"([{"opId":"op-1","type":"archive","entityId":"m1","asOf":null,"payload":{"ids":["m1"]},"createdAt":1}])")}})),
      call("outbox_intents_load", account),
      call("cache_contacts_put",
           with({{"contacts", Json::parse(R"([{"address":"EMILE@x.example","name":"Émile Zola","interactions":3,"lastContactedAt":null}])")}})),
      call("cache_contacts_search", with({{"typed", "émile"}, {"limit", 10}})),
      call("store_token", with({{"kind", "session"}, {"value", "s3cret"}})),
      call("get_token", with({{"kind", "session"}})),
      call("clear_token", account),
      call("get_token", with({{"kind", "session"}})),
      call("cache_cursor_get", account),
  });
  // Fifteen calls, fifteen lines; an extra event line would shift the indexes below, so the count
  // is asserted first.
  ASSERT_EQ(answers.size(), 15u);
  EXPECT_EQ(answers[0]["ok"]["state"], "ready") << answers[0];
  EXPECT_EQ(answers[1], Json({{"err", "the account's cache is not open"}}));
  // A null here means nothing was rebuilt; creating the database for the first time does not count
  // as a rebuild.
  EXPECT_EQ(answers[2], Json({{"ok", {{"rebuilt", nullptr}}}}));
  // Opening an account that is already open succeeds with the same answer.
  EXPECT_EQ(answers[3], Json({{"ok", {{"rebuilt", nullptr}}}}));
  EXPECT_EQ(answers[4], Json({{"ok", nullptr}}));
  EXPECT_EQ(answers[5], Json({{"ok", 42}}));
  EXPECT_EQ(answers[6], Json({{"ok", nullptr}})) << answers[6];
  ASSERT_TRUE(answers[7]["ok"].is_array()) << answers[7];
  EXPECT_EQ(answers[7]["ok"][0]["opId"], "op-1");
  EXPECT_EQ(answers[8], Json({{"ok", nullptr}})) << answers[8];
  ASSERT_TRUE(answers[9]["ok"].is_array()) << answers[9];
  ASSERT_EQ(answers[9]["ok"].size(), 1u) << answers[9];
  EXPECT_EQ(answers[9]["ok"][0]["address"], "emile@x.example");
  EXPECT_EQ(answers[10], Json({{"ok", nullptr}})) << answers[10];
  EXPECT_EQ(answers[11], Json({{"ok", "s3cret"}}));
  EXPECT_EQ(answers[12], Json({{"ok", nullptr}})) << answers[12];
  // After clear_token the session token reads as null, not as an error.
  EXPECT_EQ(answers[13], Json({{"ok", nullptr}}));
  // clear_token also closed the account's cache, so the cursor call fails just as it did before
  // the first open.
  EXPECT_EQ(answers[14], Json({{"err", "the account's cache is not open"}}));
  EXPECT_FALSE(std::filesystem::exists(m_data / "cache" / "velmo-acc-1.db"));
}

TEST_F(InvokeTest, TheDatabaseFileIsEncryptedAndSurvivesARestart) {
  const Json account = {{"accountId", "acc-2"}};
  // This process ends here, and with it the memory store that held the database key.
  run({call("cache_open", account), call("cache_cursor_set", {{"accountId", "acc-2"}, {"cursor", 7}})});
  std::ifstream file(m_data / "cache" / "velmo-acc-2.db", std::ios::binary);
  std::string head(16, '\0');
  file.read(head.data(), 16);
  // A plain SQLite file begins with these 16 bytes. The length is passed explicitly because the
  // last one is a zero byte, which the constructor without a length would leave out.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  // The memory store forgets the key with the process: the next open rebuilds.
  const auto answers = run({call("cache_open", account), call("cache_cursor_get", account)});
  ASSERT_EQ(answers.size(), 2u);
  // The file is still there but its key is not, so the open succeeds with an empty database and
  // gives the reason.
  EXPECT_EQ(answers[0], Json({{"ok", {{"rebuilt", "key-missing"}}}}));
  // The cursor 7 set by the first process went with the old contents.
  EXPECT_EQ(answers[1], Json({{"ok", nullptr}}));
}

TEST_F(InvokeTest, APassphraseVaultKeepsTokensAcrossRestarts) {
  // Without the stored choice the first status call must answer needs-choice.
  std::filesystem::remove(m_data / "secret-storage.json");
  // Choosing a passphrase leaves the storage ready in the same process, so the token can be stored
  // without a separate unlock.
  auto first = run({
      call("secret_storage_status"),
      call("secret_storage_choose", {{"fallback", "passphrase"}, {"passphrase", "correct horse"}}),
      call("store_token", {{"accountId", "a"}, {"kind", "session"}, {"value", "tok"}}),
      call("app_lock_configure", {{"enabled", true}, {"idleMinutes", 7}}),
  });
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0]["ok"]["state"], "needs-choice");
  EXPECT_EQ(first[1], Json::parse(R"({"ok":{"state":"ready","mode":"passphrase","accounts":[]}})"));
  EXPECT_EQ(first[2], Json({{"ok", nullptr}}));
  // Seven minutes is refused as an idle time although it is a positive whole number.
  EXPECT_EQ(first[3], Json({{"err", "invalid idle time"}}));

  // A new process finds the vault locked. Reading the token fails until the right passphrase is
  // given, and the wrong attempt before it does not prevent the later unlock.
  auto second = run({
      call("secret_storage_status"),
      call("get_token", {{"accountId", "a"}, {"kind", "session"}}),
      call("secret_storage_unlock", {{"passphrase", "wrong"}}),
      call("secret_storage_unlock", {{"passphrase", "correct horse"}}),
      call("get_token", {{"accountId", "a"}, {"kind", "session"}}),
  });
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[0], Json::parse(R"({"ok":{"state":"locked"}})"));
  EXPECT_EQ(second[1], Json({{"err", "secret storage is not ready"}}));
  EXPECT_EQ(second[2], Json({{"err", "wrong-passphrase"}}));
  // The unlock answer lists account "a", which the first process added by storing its token.
  EXPECT_EQ(second[3], Json::parse(R"({"ok":{"state":"ready","mode":"passphrase","accounts":["a"]}})"));
  EXPECT_EQ(second[4], Json({{"ok", "tok"}}));
}

TEST_F(InvokeTest, ArgumentErrorsAndUnknownNames) {
  const auto answers = run({
      call("cache_contacts_search", {{"accountId", "a"}, {"typed", "x"}, {"limit", -1}}),
      call("cache_trim", {{"accountId", "a"}, {"olderThan", 0}}),
      call("Cache_open", {{"accountId", "a"}}),
      call("cache_open", {{"accountId", "../etc"}}),
  });
  ASSERT_EQ(answers.size(), 4u);
  // Only the start of the message is compared, up to the colon; the detail after it is left open.
  EXPECT_EQ(answers[0]["err"].get<std::string>().rfind("invalid args `limit` for command `cache_contacts_search`: ", 0),
            0u);
  // olderThan is present, so the message has to name the missing capBytes.
  EXPECT_EQ(answers[1], Json({{"err", "invalid args `capBytes` for command `cache_trim`: command cache_trim missing "
                                      "required key capBytes"}}));
  // Command names are case-sensitive: Cache_open is unknown although cache_open exists.
  EXPECT_EQ(answers[2], Json({{"err", "Command Cache_open not found"}}));
  // The account id forms part of the database file name, as in velmo-acc-1.db, so an id with path
  // characters is refused.
  EXPECT_EQ(answers[3], Json({{"err", "invalid account id"}}));
}

}  // namespace
