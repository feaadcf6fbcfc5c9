// Command sequences through the headless runner, against real files: the secret store in memory
// (as chosen in an earlier run), an account's encrypted database, its outbox and contacts, and the
// sign-out that removes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "support/fake_service.hpp"
#include "support/private_home.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "updater/minisign_tool.hpp"

namespace {

using velmo::Json;

// Feeds JSON-line calls to the headless runner in a child process and compares the lines it
// prints. Tests build calls as Json and go through run, or as text through run_lines when member
// order matters; run itself is a wrapper over run_lines. A run is a fresh process, while the files
// under m_temp stay for the length of the test, so two runs in one test act out a restart. Tests
// that need a server start a fake service first and point the runner at it through the options
// string.
class InvokeTest : public ::testing::Test {
 protected:
  // Leaves the choice of secret store already made, so secret_storage_status answers "ready" at
  // once. A test that wants the first-run state has to delete this file before its first run.
  void SetUp() override {
    m_data = m_temp / "data" / "io.velmomail.desktop.app";
    std::filesystem::create_directories(m_data);
    // The folder must exist by now, as a stream does not create it and would fail silently. The
    // temporary stream closes at the end of the statement, so the file is complete before a runner
    // starts.
    std::ofstream(m_data / "secret-storage.json") << "{\n  \"fallback\": \"memory\"\n}";
  }

  // Runs the calls in one process; the answers and events, one JSON value per line.
  std::vector<Json> run(const std::vector<Json>& calls, const std::string& options = "") {
    // dump() without an indent escapes newlines inside strings, so a call stays on one line, as
    // the runner's line reader needs.
    std::vector<std::string> lines;
    for (const auto& call : calls) lines.push_back(call.dump());
    std::vector<Json> answers;
    // A line that is not JSON makes parse throw, which fails the test here instead of passing a
    // bad answer on.
    for (const auto& line : run_lines(lines, options)) answers.push_back(Json::parse(line));
    return answers;
  }

  // The same with the calls and answers as text, which keeps the order of members.
  std::vector<std::string> run_lines(const std::vector<std::string>& calls, const std::string& options = "") {
    {
      // The inner block closes the stream, and so flushes the calls, before the shell opens the
      // file as the runner's input.
      std::ofstream in(m_temp / "calls.jsonl");
      for (const auto& call : calls) in << call << "\n";
    }
    // exec lets the runner take the shell's place, so the process waited for is the runner itself.
    // The options are pasted into the shell text as they are, so callers must put single quotes
    // around paths. The redirection empties answers.jsonl first, so a second run never sees the
    // first one's lines. The bus address leads nowhere, which keeps a session bus of the machine
    // out of the test.
    velmo::testing::Program runner(
        "/bin/sh",
        {"-c", "exec " VELMO_INVOKE " " + options + " < '" + (m_temp / "calls.jsonl").string() + "' > '" +
                   (m_temp / "answers.jsonl").string() + "' 2>/dev/null"},
        velmo::testing::private_home_environment(m_temp.path(),
                                                 {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}));
    // Waiting comes before reading, or the answers could be incomplete. This is EXPECT because
    // ASSERT cannot be used in a function that returns a value; the lines still go back, and
    // callers check their number. Bad options show up here as exit code 2.
    EXPECT_EQ(runner.wait_exit(), 0);
    std::vector<std::string> answers;
    std::ifstream out(m_temp / "answers.jsonl");
    for (std::string line; std::getline(out, line);) answers.push_back(line);
    return answers;
  }

  // Root of the private home and of the call and answer files; m_data is a folder inside it.
  velmo::testing::TempDir m_temp;
  std::filesystem::path m_data;
};

// The nested braces become an object because each inner pair starts with a string. A list that is
// not made of such pairs becomes an array, which is how the api_fetch requests below come to be
// positional records.
Json call(const char* name, Json args = Json::object()) {
  return {{"cmd", name}, {"args", std::move(args)}};
}

// The program's own API client, pointed at the fake service by the runner's options: a rotated
// refresh token comes back as a handle; a refresh without a stored token sends nothing.
TEST_F(InvokeTest, TheProxyReachesTheServiceItIsPointedAt) {
  const std::string origin = VELMO_SERVICE_ORIGIN;
  const std::string host = origin.substr(std::string_view("https://").size());
  if (host.find(':') != std::string::npos) GTEST_SKIP() << "the service origin names a port";
  velmo::testing::FakeService service({{host}});
  const std::string endpoint = origin + "/api/auth/mobile-refresh";
  // Bodies cross the JSON interface as base64 text in both directions; the answer's body is
  // decoded the same way below.
  const Json body = velmo::base64_encode(Json{{"refreshToken", service.issue_refresh_token()}}.dump());

  // Of these three calls the first alone may reach the service: account "acc" has no stored token,
  // and the path of the third lies outside the API.
  auto answers =
      run({call("api_fetch", {{"request", {"", "POST", endpoint, Json::array(), body}}}),
           call("session_refresh", {{"accountId", "acc"}, {"url", endpoint}}),
           call("api_fetch", {{"request", {"", "GET", origin + "/oauth/authorize", Json::array(), nullptr}}})},
          "--ca-file '" + service.ca_file() + "' --connect-to " + service.connect_to(host));
  ASSERT_EQ(answers.size(), 3u);
  // Asserted before the lines below read through "ok", a member that a failed call's answer lacks.
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  EXPECT_EQ(answers[0]["ok"]["status"], 200);
  const auto answer = velmo::parse_json(velmo::base64_decode(answers[0]["ok"]["body"].get<std::string>()).value());
  ASSERT_TRUE(answer && answer->is_object());
  EXPECT_TRUE((*answer)["refreshToken"].get<std::string>().starts_with("rth_"));
  EXPECT_EQ((*answer)["accessToken"], "at-2");
  EXPECT_EQ(answers[1], Json::parse(R"({"ok":{"kind":"noToken"}})"));
  EXPECT_EQ(answers[2], Json::parse(R"({"err":"refused: not an API URL"})"));
  // Proves that the refusals happened before anything was sent, which their answers alone would
  // not show.
  EXPECT_EQ(service.received().size(), 1u);
}

// The realtime socket goes where the runner's options point the API client; a script waits for
// the echo, and the end of the input closes the socket.
TEST_F(InvokeTest, ARealtimeScriptSeesItsEchoAndTheClose) {
  const std::string origin = VELMO_SERVICE_ORIGIN;
  const std::string host = origin.substr(std::string_view("https://").size());
  if (host.find(':') != std::string::npos) GTEST_SKIP() << "the service origin names a port";
  velmo::testing::FakeService service({{host}});
  const std::string url = origin + "/api/realtime/accounts";
  // await_events keeps the input from ending until the echo is printed. Without it the runner
  // could reach the end of its input and close the socket before the echo arrives.
  const auto lines =
      run_lines({R"({"cmd":"realtime_open","args":{"id":"r1","url":")" + url + R"("}})",
                 R"({"cmd":"realtime_send","args":{"id":"r1","frame":"hello"}})", R"({"await_events":1})"},
                "--ca-file '" + service.ca_file() + "' --connect-to " + service.connect_to(host));
  // The payload's order kind, id, data is not alphabetical, so this text also shows that the event
  // was emitted as an ordered record.
  const std::string echo =
      R"({"event":"realtime://event","label":"main","payload":{"kind":"message","id":"r1","data":"hello"}})";
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"ok":null})");
  // The echo may overtake the send's answer.
  EXPECT_TRUE((lines[1] == R"({"ok":null})" && lines[2] == echo) || (lines[1] == echo && lines[2] == R"({"ok":null})"))
      << lines[1] << "\n"
      << lines[2];
  // This place is fixed: the runner reads the await line after printing the send's answer, and
  // counts an event after printing it, so both lines above are already out.
  EXPECT_EQ(lines[3], R"({"awaited":1})");
  // Comes last because the runner closes its connections once the input has ended. 1000 is
  // WebSocket's code for a normal closure.
  EXPECT_EQ(lines[4],
            R"({"event":"realtime://event","label":"main","payload":{"kind":"closed","id":"r1","code":1000}})");
  // The closed event carries just the code, so the reason has to be checked on the service's side.
  ASSERT_EQ(service.websocket_closes().size(), 1u);
  EXPECT_EQ(service.websocket_closes()[0].reason, "done");
}

// One process runs the whole life of an account. The runner waits for an answer before it reads
// the next call, so answers[i] belongs to the i-th call and later calls can rely on earlier ones.
TEST_F(InvokeTest, AnAccountsStoreLivesAndGoesWithItsSecrets) {
  const Json account = {{"accountId", "acc-1"}};
  // Takes its argument by value, so the account id is added to a copy.
  auto with = [&](Json more) {
    more["accountId"] = "acc-1";
    return more;
  };
  const auto answers = run({
      call("secret_storage_status"),
      call("cache_cursor_get", account),
      call("cache_open", account),
      call("cache_open", account),
      call("cache_cursor_set", with({{"cursor", 42}})),
      call("cache_cursor_get", account),
      call(
          "outbox_intents_save",
          with(
              {{"intents",
                Json::parse(
                    R"([{"opId":"op-1","type":"archive","entityId":"m1","asOf":null,"payload":{"ids":["m1"]},"createdAt":1}])")}})),
      call("outbox_intents_load", account),
      call(
          "cache_contacts_put",
          with(
              {{"contacts",
                Json::parse(
                    R"([{"address":"EMILE@x.example","name":"Émile Zola","interactions":3,"lastContactedAt":null}])")}})),
      call("cache_contacts_search", with({{"typed", "émile"}, {"limit", 10}})),
      call("store_token", with({{"kind", "session"}, {"value", "s3cret"}})),
      call("get_token", with({{"kind", "session"}})),
      call("clear_token", account),
      call("get_token", with({{"kind", "session"}})),
      call("cache_cursor_get", account),
  });
  ASSERT_EQ(answers.size(), 15u);
  EXPECT_EQ(answers[0]["ok"]["state"], "ready") << answers[0];
  // Asked before cache_open: an error, unlike the null that an open cache without a cursor gives.
  EXPECT_EQ(answers[1], Json({{"err", "the account's cache is not open"}}));
  EXPECT_EQ(answers[2], Json({{"ok", {{"rebuilt", nullptr}}}}));
  // Opening an account that is already open is no error and rebuilds nothing; the cursor set next
  // still works.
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
  // clear_token is the sign-out: it names no kind and, as the next lines check, takes the token,
  // the open cache and the database file with it.
  EXPECT_EQ(answers[12], Json({{"ok", nullptr}})) << answers[12];
  // A token that does not exist is a null value, not an error.
  EXPECT_EQ(answers[13], Json({{"ok", nullptr}}));
  EXPECT_EQ(answers[14], Json({{"err", "the account's cache is not open"}}));
  EXPECT_FALSE(std::filesystem::exists(m_data / "cache" / "velmo-acc-1.db"));
}

TEST_F(InvokeTest, TheDatabaseFileIsEncryptedAndSurvivesARestart) {
  const Json account = {{"accountId", "acc-2"}};
  run({call("cache_open", account), call("cache_cursor_set", {{"accountId", "acc-2"}, {"cursor", 7}})});
  std::ifstream file(m_data / "cache" / "velmo-acc-2.db", std::ios::binary);
  // Sixteen bytes is the length of the header that starts a plain SQLite file.
  std::string head(16, '\0');
  file.read(head.data(), 16);
  // The explicit length keeps the closing NUL in the string. Without it the text would end after
  // 15 characters and could never equal the 16 bytes read, so the check would prove nothing.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  // The memory store forgets the key with the process: the next open rebuilds.
  const auto answers = run({call("cache_open", account), call("cache_cursor_get", account)});
  ASSERT_EQ(answers.size(), 2u);
  // A new database answers null here; "key-missing" means a file was found that could no longer be
  // opened with a key.
  EXPECT_EQ(answers[0], Json({{"ok", {{"rebuilt", "key-missing"}}}}));
  // The cursor 7 from the first run is gone, as the rebuilt database starts empty.
  EXPECT_EQ(answers[1], Json({{"ok", nullptr}}));
}

TEST_F(InvokeTest, APassphraseVaultKeepsTokensAcrossRestarts) {
  // Undoes the choice made in SetUp, so the first status is "needs-choice".
  std::filesystem::remove(m_data / "secret-storage.json");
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
  // Seven minutes is refused as an idle time even though it is a positive whole number.
  EXPECT_EQ(first[3], Json({{"err", "invalid idle time"}}));

  auto second = run({
      call("secret_storage_status"),
      call("get_token", {{"accountId", "a"}, {"kind", "session"}}),
      call("secret_storage_unlock", {{"passphrase", "wrong"}}),
      call("secret_storage_unlock", {{"passphrase", "correct horse"}}),
      call("get_token", {{"accountId", "a"}, {"kind", "session"}}),
  });
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[0], Json::parse(R"({"ok":{"state":"locked"}})"));
  // A locked store answers with an error, so it cannot be mistaken for one that holds no token.
  EXPECT_EQ(second[1], Json({{"err", "secret storage is not ready"}}));
  // A wrong passphrase leaves the vault locked but usable: the next call unlocks it.
  EXPECT_EQ(second[2], Json({{"err", "wrong-passphrase"}}));
  // The account is listed because its token was stored in the first run; the same list was empty
  // right after the choice.
  EXPECT_EQ(second[3], Json::parse(R"({"ok":{"state":"ready","mode":"passphrase","accounts":["a"]}})"));
  EXPECT_EQ(second[4], Json({{"ok", "tok"}}));
}

TEST_F(InvokeTest, ArgumentErrorsAndUnknownNames) {
  // Account "a" has no open cache here, yet the first two answers complain about arguments: those
  // are decoded before the cache is looked up.
  const auto answers = run({
      call("cache_contacts_search", {{"accountId", "a"}, {"typed", "x"}, {"limit", -1}}),
      call("cache_trim", {{"accountId", "a"}, {"olderThan", 0}}),
      call("Cache_open", {{"accountId", "a"}}),
      call("cache_open", {{"accountId", "../etc"}}),
  });
  ASSERT_EQ(answers.size(), 4u);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(answers[0]["err"].get<std::string>().rfind("invalid args `limit` for command `cache_contacts_search`: ", 0),
            0u);
  EXPECT_EQ(answers[1], Json({{"err",
                               "invalid args `capBytes` for command `cache_trim`: command cache_trim missing "
                               "required key capBytes"}}));
  // Command names are case-sensitive.
  EXPECT_EQ(answers[2], Json({{"err", "Command Cache_open not found"}}));
  // The id becomes part of the database's file name, so one that could step out of the cache
  // folder is turned away.
  EXPECT_EQ(answers[3], Json({{"err", "invalid account id"}}));
}

// The page reads records by position as well as by name: every answer record keeps its members in
// the order the interface fixes. Parsed `Json` sorts members, so this compares the text.
TEST_F(InvokeTest, AnswerRecordsKeepTheirMemberOrder) {
  const std::string a = R"("accountId":"acc-3")";
  // Pastes the members in as text, so they reach the runner in the order written: call_text("x",
  // a) gives {"cmd":"x","args":{"accountId":"acc-3"}}.
  auto call_text = [](const char* name, const std::string& args) {
    return std::string(R"({"cmd":")") + name + R"(","args":{)" + args + "}}";
  };
  // The records are written with their members out of order on purpose; an answer that merely
  // repeated the input's order would fail.
  const auto answers = run_lines({
      call_text("cache_open", a),
      call_text("cache_queries_save", a + R"(,"put":[{"updatedAt":5,"value":{"z":1,"a":2},"key":"q"}],"remove":[])"),
      call_text("cache_queries_load", a),
      call_text(
          "outbox_intents_save",
          a + R"(,"intents":[{"createdAt":1,"payload":{"ids":["m1"]},"asOf":null,"entityId":"m1","type":"archive","opId":"op-1"}])"),
      call_text("outbox_intents_load", a),
      call_text("outbox_intent_state", a + R"(,"opId":"op-1","cancel":true,"attempt":true)"),
      call_text(
          "outbox_problem_put",
          a + R"(,"problem":{"failedAt":9,"reason":"gone","intent":{"createdAt":1,"payload":null,"asOf":7,"entityId":"m2","type":"trash","opId":"op-2"}})"),
      call_text("outbox_problem_list", a),
      call_text(
          "cache_contacts_put",
          a + R"(,"contacts":[{"lastContactedAt":"2024-05-01","interactions":3,"name":"Ann","address":"ann@x.example"}])"),
      call_text("cache_contacts_search", a + R"(,"typed":"ann","limit":5)"),
      call_text("secret_storage_status", ""),
      call_text("cache_cursor_set", a + R"(,"cursor":3)"),
      call_text("cache_cursor_set", a),
      call_text("cache_cursor_get", a),
  });
  // One entry per call. The problem list's entry is two adjacent literals joined without a comma.
  // The free-form value {"z":1,"a":2} comes back sorted, while the record around it keeps its
  // fixed order.
  const std::vector<std::string> expected = {
      R"({"ok":{"rebuilt":null}})",
      R"({"ok":null})",
      R"({"ok":[{"key":"q","value":{"a":2,"z":1},"updatedAt":5}]})",
      R"({"ok":null})",
      R"({"ok":[{"opId":"op-1","type":"archive","entityId":"m1","asOf":null,"payload":{"ids":["m1"]},"createdAt":1}]})",
      R"({"ok":{"cancelled":true,"attempts":1}})",
      R"({"ok":null})",
      R"({"ok":[{"intent":{"opId":"op-2","type":"trash","entityId":"m2","asOf":7,"payload":null,"createdAt":1},)"
      R"("reason":"gone","failedAt":9}]})",
      R"({"ok":null})",
      R"({"ok":[{"address":"ann@x.example","name":"Ann","interactions":3,"lastContactedAt":"2024-05-01"}]})",
      R"({"ok":{"state":"ready","mode":"memory","accounts":["acc-3"]}})",
      R"({"ok":null})",
      R"({"ok":null})",  // an absent cursor clears it
      R"({"ok":null})",
  };
  ASSERT_EQ(answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << "answer " << i;
}

// Records whose values change from run to run: compared by their member names, in order.
TEST_F(InvokeTest, SendAndLockRecordsKeepTheirMemberOrder) {
  const auto answers = run_lines({
      R"({"cmd":"cache_open","args":{"accountId":"acc-4"}})",
      R"({"cmd":"outbox_send_put","args":{"accountId":"acc-4","send":{"files":[{"content":"AA==","type":"text/plain","filename":"a.txt"}],"payload":{"b":1,"a":2},"kind":"new","opId":"op-9"}}})",
      R"({"cmd":"outbox_send_list","args":{"accountId":"acc-4"}})",
      R"({"cmd":"outbox_send_claim","args":{"accountId":"acc-4","opId":"op-9"}})",
      R"({"cmd":"app_lock_status"})",
  });
  ASSERT_EQ(answers.size(), 5u);
  // Needs an OrderedJson, whose items come in the order of the text; a Json would yield sorted
  // names whatever the runner printed.
  auto names = [](const velmo::OrderedJson& record) {
    std::vector<std::string> out;
    for (const auto& item : record.items()) out.push_back(item.key());
    return out;
  };
  const std::vector<std::string> send = {"opId",      "accountId",     "kind",      "payload",    "state",
                                         "attempts",  "nextAttemptAt", "lastError", "lastStatus", "result",
                                         "createdAt", "updatedAt",     "fileCount"};
  const auto listed = velmo::OrderedJson::parse(answers[2]);
  ASSERT_TRUE(listed["ok"].is_array()) << answers[2];
  EXPECT_EQ(names(listed["ok"][0]), send);
  // A listed send gives just the number of its files; claiming it adds the files themselves, as
  // the last member.
  auto with_files = send;
  with_files.push_back("files");
  const auto claimed = velmo::OrderedJson::parse(answers[3]);
  EXPECT_EQ(names(claimed["ok"]), with_files) << answers[3];
  EXPECT_EQ(names(claimed["ok"]["files"][0]), (std::vector<std::string>{"filename", "type", "content"}));
  EXPECT_EQ(names(velmo::OrderedJson::parse(answers[4])["ok"]),
            (std::vector<std::string>{"method", "enabled", "idleMinutes"}))
      << answers[4];
}

// A value nested 100,000 levels deep reaches the dispatcher, which refuses it as an argument; the
// process goes on answering.
TEST_F(InvokeTest, ADeeplyNestedArgumentIsRefusedAndTheProcessLives) {
  const std::size_t depth = 100'000;
  // 100,000 opening and as many closing brackets: valid JSON, so nothing but its depth can be the
  // reason for the refusal.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const auto answers = run_lines({
      R"({"cmd":"cache_queries_save","args":{"accountId":"a","remove":[],"put":[{"key":"k","value":)" + deep + "}]}}",
      R"({"cmd":"get_close_to_tray"})",
  });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0],
            R"({"err":"invalid args `put` for command `cache_queries_save`: nested deeper than 256 levels"})");
  // The second call shows that the process outlived the first; run_lines also checks that it
  // exited with 0.
  EXPECT_EQ(answers[1], R"({"ok":true})");
}

// The update commands: the built-in configuration has updates off; with a test key, a signed
// update replaces the install target, and the restart executes it in the runner's place.
TEST_F(InvokeTest, UpdatesAreOffByDefaultAndASignedOneReplacesAndStartsTheTarget) {
  const std::string origin = VELMO_SERVICE_ORIGIN;
  const std::string host = origin.substr(std::string_view("https://").size());
  if (host.find(':') != std::string::npos) GTEST_SKIP() << "the service origin names a port";
  velmo::testing::FakeService service({{host}});
  const std::string pointed = "--ca-file '" + service.ca_file() + "' --connect-to " + service.connect_to(host);
  const std::vector<std::string> calls = {R"({"cmd":"update_check"})", R"({"cmd":"update_install"})"};
  // Without a key both calls are answered locally, and the check below confirms that no request
  // went out.
  EXPECT_EQ(run_lines(calls, pointed),
            (std::vector<std::string>{R"({"ok":{"status":"not-configured"}})", R"({"err":"no update to install"})"}));
  EXPECT_TRUE(service.received().empty());

  velmo::testing::MinisignTool tool;
  ASSERT_TRUE(tool.ok());
  const auto target = m_temp / "velmo-mail";
  // If the update did not replace this file, the restart would print "old" instead of the expected
  // line.
  std::ofstream(target) << "#!/bin/sh\necho old\n";
  std::filesystem::permissions(target, std::filesystem::perms(0755));
  // Prints a line of JSON, so its output can be told apart in the answers file.
  const std::string program = "#!/bin/sh\necho '{\"restarted\":true}'\n";
  const Json manifest = {
      {"version", "99.0.0"},
      {"notes", "Big"},
      {"platforms",
       {{"linux-x86_64", {{"url", origin + "/pkg"}, {"signature", tool.sign(program, "version:99.0.0")}}}}}};
  service.script("/desktop/latest.json", velmo::testing::Answer::json(200, manifest.dump()));
  velmo::testing::Answer package;
  package.body = program;
  service.script("/pkg", package);

  // The second line is not an answer to update_install but the output of the new program. The
  // restart runs it in the runner's process, so it inherits the redirected output, and its exit
  // status is the one run_lines checks.
  EXPECT_EQ(run_lines(calls, pointed + " --updater-pubkey '" + tool.public_key_line() + "' --install-target '" +
                                 target.string() + "'"),
            (std::vector<std::string>{R"({"ok":{"status":"available","version":"99.0.0","notes":"Big"}})",
                                      R"({"restarted":true})"}));
  EXPECT_EQ(velmo::testing::read_text(target), program);
}

}  // namespace
