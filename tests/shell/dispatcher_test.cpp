#include "shell/dispatcher.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/atomic_file.hpp"
#include "desktop_core/shell_state.hpp"
#include "links/pending_links.hpp"
#include "mail_frame/mail_frames.hpp"
#include "notifications/clicks.hpp"
#include "oauth/oauth_flow.hpp"
#include "shell/panic_records.hpp"
#include "support/command_env.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using velmo::Json;
using velmo::shell::Invocation;

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    m_context.app_id = "io.velmomail.desktop.app";
    m_context.product_name = "Velmo Mail";
    m_context.service_origin = "https://my.velmo.example";
    auto settings = std::make_shared<velmo::shell::ShellState>();
    settings->settings_path = *m_folders.roaming / "shell-settings.json";
    m_states.manage(settings);
    m_states.manage(std::make_shared<velmo::links::PendingLinks>());
    m_states.manage(std::make_shared<velmo::mail_frame::MailFrames>());
  }

  // Calls `name` with `payload` and gives the answer, or "unhandled".
  std::string call(std::string name, Json payload = Json::object()) {
    auto answer = std::make_shared<velmo::testing::RecordedAnswer>();
    Invocation invocation{std::move(name), std::move(payload), answer};
    if (!velmo::shell::invoke_handler(std::move(invocation), m_env)) return "unhandled";
    return answer->wait();
  }

  velmo::testing::TempDir m_temp;
  velmo::framework::StateRegistry m_states;
  velmo::testing::FakeApp m_app;
  static constexpr unsigned kWorkers = 2;
  velmo::runtime::Runtime m_runtime{kWorkers, 2};
  velmo::config::Context m_context;
  velmo::platform::Folders m_folders{m_temp / "config", m_temp / "data", {}, {}, {}};
  // Built from the members above, and m_folders in turn from m_temp, so the declaration order
  // matters.
  velmo::shell::CommandEnv m_env{m_states, m_app, m_runtime, m_context, m_folders};
};

TEST(MatchCommand, IsExactByteForByte) {
  // Each name must map to its own index, and the strict less-than also proves that the table is
  // sorted and free of duplicates.
  for (std::size_t i = 0; i < velmo::shell::kCommands.size(); ++i) {
    SCOPED_TRACE(velmo::shell::kCommands[i].name);
    EXPECT_EQ(velmo::shell::match_command(velmo::shell::kCommands[i].name), i);
    if (i > 0) {
      EXPECT_LT(velmo::shell::kCommands[i - 1].name, velmo::shell::kCommands[i].name);
    }
  }
  for (const char* name : {"Api_fetch", "api_fetch ", " api_fetch", "api_fetc", "", "api-fetch", "isolation_refused",
                           "plugin:event|listen"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(velmo::shell::match_command(name).has_value());
  }
  // The view covers the nine letters of get_token plus a zero byte. A comparison that stopped at
  // the zero would wrongly accept it.
  EXPECT_FALSE(velmo::shell::match_command(std::string_view("get_token\0", 10)).has_value());
}

// Notes the thread a call was answered on.
class ThreadNotingAnswer : public velmo::shell::Responder {
 public:
  void resolve(std::string) override { note(); }
  void reject(Json) override { note(); }
  std::optional<std::thread::id> answered_on() {
    const std::lock_guard hold(m_mutex);
    return m_thread;
  }

 private:
  void note() {
    const std::lock_guard hold(m_mutex);
    m_thread = std::this_thread::get_id();
  }
  std::mutex m_mutex;
  std::optional<std::thread::id> m_thread;
};

// The table decides how each command runs: those it marks immediate are answered on the caller's
// thread before the dispatcher returns, the others wait for the runtime. The runtime's workers are
// held meanwhile and then stopped, so no task runs: commands without arguments would otherwise do
// their work here.
TEST_F(DispatcherTest, RunsAtOnceExactlyTheCommandsTheTableMarksImmediate) {
  m_states.manage(std::make_shared<velmo::notifications::Clicks>());
  m_states.manage(std::make_shared<velmo::oauth::OAuthFlow>());
  // Lets the workers go however the test ends: the runtime's end joins them.
  struct Release {
    std::promise<void> promise;
    ~Release() { promise.set_value(); }
  } release;
  const std::shared_future<void> released = release.promise.get_future().share();
  std::latch holding(kWorkers);
  for (unsigned i = 0; i < kWorkers; ++i) {
    m_runtime.spawn([](std::shared_future<void> released, std::latch& holding) -> boost::asio::awaitable<void> {
      holding.count_down();
      released.wait();
      auto& io = static_cast<boost::asio::io_context&>(
          boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context));
      io.stop();  // what was queued behind the hold is dropped unrun
    }(released, holding));
  }
  holding.wait();

  std::vector<std::shared_ptr<ThreadNotingAnswer>> answers;
  for (const auto& command : velmo::shell::kCommands) {
    auto answer = std::make_shared<ThreadNotingAnswer>();
    answers.push_back(answer);
    ASSERT_TRUE(velmo::shell::invoke_handler(Invocation{std::string(command.name), Json::object(), answer}, m_env))
        << command.name;
  }
  std::size_t immediate = 0, at_once = 0;
  for (std::size_t i = 0; i < velmo::shell::kCommands.size(); ++i) {
    const auto& command = velmo::shell::kCommands[i];
    SCOPED_TRACE(command.name);
    const auto answered_on = answers[i]->answered_on();
    const bool runs_at_once = command.runs == velmo::shell::Runs::Immediate;
    immediate += runs_at_once;
    at_once += answered_on == std::this_thread::get_id();
    if (runs_at_once)
      EXPECT_EQ(answered_on, std::this_thread::get_id());
    else
      EXPECT_FALSE(answered_on.has_value());
  }
  EXPECT_GT(immediate, 0u);
  EXPECT_LT(immediate, velmo::shell::kCommands.size());
  EXPECT_EQ(at_once, immediate);
}

// What a reader made of a key: the value as text, "absent" for an optional one left out, or
// "refused: " and the error.
template <class T>
std::string shown(const T& value) {
  if constexpr (std::is_same_v<T, std::string>)
    return value;
  else if constexpr (std::is_same_v<T, bool>)
    return value ? "true" : "false";
  else if constexpr (std::is_integral_v<T>)
    return std::to_string(value);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return Json(value).dump();
  else
    return value ? shown(*value) : "absent";
}
template <class T>
std::string outcome(const velmo::Result<T>& read) {
  return read.ok() ? shown(read.value()) : "refused: " + read.error().message;
}

std::string read_by(const velmo::shell::CommandArgs& args, std::string_view reader, std::string_view key) {
  if (reader == "text") return outcome(args.text(key));
  if (reader == "optional_text") return outcome(args.optional_text(key));
  if (reader == "u32") return outcome(args.u32(key));
  if (reader == "u64") return outcome(args.u64(key));
  if (reader == "i64") return outcome(args.i64(key));
  if (reader == "optional_i64") return outcome(args.optional_i64(key));
  if (reader == "boolean") return outcome(args.boolean(key));
  if (reader == "text_list") return outcome(args.text_list(key));
  return "no such reader";
}

TEST(CommandArgs, ReadsByKeyWithExactErrorTexts) {
  Json payload = Json::parse(R"({"t":"x","n":5,"neg":-1,"big":4294967296,"f":1.5,"b":true,"nul":null,
                                       "list":["a",1],"max":18446744073709551615})");
  velmo::shell::CommandArgs args("demo", payload);
  const std::string missing =
      "refused: invalid args `missing` for command `demo`: command demo missing required key missing";
  struct Case {
    const char* reader;
    const char* key;
    std::string expected;  // "refused": refused, whatever the text
  };
  const Case cases[] = {
      {"text", "t", "x"},
      {"text", "missing", missing},
      {"text", "n", "refused: invalid args `n` for command `demo`: invalid type: an integer, expected a string"},
      {"optional_text", "missing", "absent"},
      {"optional_text", "nul", "absent"},
      {"optional_text", "n", "refused"},
      {"u32", "n", "5"},
      {"u32", "neg", "refused"},
      {"u32", "big", "refused"},
      {"u32", "f", "refused"},
      {"u32", "t", "refused"},
      {"u32", "nul", "refused"},
      {"u64", "max", "18446744073709551615"},
      {"u64", "neg", "refused"},
      {"optional_i64", "neg", "-1"},
      {"optional_i64", "nul", "absent"},
      {"optional_i64", "missing", "absent"},
      {"optional_i64", "max", "refused"},
      {"optional_i64", "f", "refused"},
      {"i64", "missing", missing},
      {"boolean", "b", "true"},
      {"text_list", "list", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + "(\"" + c.key + "\")");
    const std::string got = read_by(args, c.reader, c.key);
    if (c.expected == "refused")
      EXPECT_TRUE(got.starts_with("refused: ")) << got;
    else
      EXPECT_EQ(got, c.expected);
  }

  Json not_an_object = Json::array();
  EXPECT_EQ(velmo::shell::CommandArgs("demo", not_an_object).text("t").error().message,
            "invalid args `t` for command `demo`: command demo missing required key t");
}

// A secret leaves the payload: the decoded value is the only copy, and the payload's string is
// gone (wiped before it was released).
TEST(CommandArgs, SecretsAreTakenOutOfThePayload) {
  Json payload = {{"token", "s3cret"}, {"none", nullptr}, {"number", 5}};
  velmo::shell::CommandArgs args("demo", payload);
  EXPECT_EQ(args.secret("token").value().view(), "s3cret");
  EXPECT_TRUE(payload["token"].is_null());
  EXPECT_FALSE(args.optional_secret("none").value().has_value());
  EXPECT_FALSE(args.optional_secret("missing").value().has_value());
  EXPECT_EQ(args.optional_secret("number").error().message,
            "invalid args `number` for command `demo`: invalid type: an integer, expected a string");
  EXPECT_EQ(args.secret("missing").error().message,
            "invalid args `missing` for command `demo`: command demo missing required key missing");
}

// Nested `depth` levels of arrays: [[...[]...]].
Json nested(std::size_t depth) {
  Json value = Json::array();
  for (std::size_t level = 1; level < depth; ++level) value = Json::array({std::move(value)});
  return value;
}

TEST(CommandArgs, StructuredValuesDeeperThanTheBoundAreRefusedBeforeUse) {
  Json payload = {{"ok", nested(velmo::kMaxJsonDepth)}, {"deep", nested(velmo::kMaxJsonDepth + 1)}};
  velmo::shell::CommandArgs args("demo", payload);
  const auto identity = [](const Json& value) -> velmo::Result<int> { return static_cast<int>(value.size()); };
  EXPECT_TRUE(args.any("ok").ok());
  EXPECT_TRUE(args.record("ok", identity).ok());
  const std::string refused = "invalid args `deep` for command `demo`: nested deeper than 256 levels";
  EXPECT_EQ(args.any("deep").error().message, refused);
  EXPECT_EQ(args.record("deep", identity).error().message, refused);
  EXPECT_EQ(args.optional_record("deep", identity).error().message, refused);
  EXPECT_EQ(args.text_list("deep").error().message, refused);
  EXPECT_EQ(args.taken("deep").error().message, refused);
  // A value taken is moved out, not copied: the payload holds null under its key.
  EXPECT_EQ(args.taken("ok").value(), nested(velmo::kMaxJsonDepth));
  EXPECT_TRUE(payload["ok"].is_null());
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  EXPECT_EQ(call("Get_close_to_tray"), "unhandled");
  EXPECT_EQ(call("get_close_to_tray "), "unhandled");
  EXPECT_EQ(call("no_such_command"), "unhandled");
}

TEST_F(DispatcherTest, CloseToTrayIsSavedInItsWrittenForm) {
  EXPECT_EQ(call("get_close_to_tray"), "ok:true");
  EXPECT_EQ(
      call("set_close_to_tray"),
      "err:invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key "
      "enabled");
  EXPECT_EQ(call("get_close_to_tray"), "ok:true");
  EXPECT_EQ(call("set_close_to_tray", Json{{"enabled", false}, {"other", 1}}), "ok:null");
  EXPECT_EQ(call("get_close_to_tray"), "ok:false");
  EXPECT_EQ(velmo::read_file(*m_folders.roaming / "shell-settings.json").value(), "{\n  \"closeToTray\": false\n}");
  EXPECT_FALSE(std::filesystem::exists(*m_folders.roaming / "shell-settings.json.tmp"));
}

// The answer reaches the page: it carries the system's reason and never the user's folders.
TEST_F(DispatcherTest, AFailedSaveKeepsTheOldFlagAndNamesNoPath) {
  { std::ofstream blocker(*m_folders.roaming); }  // the folder's place is taken by a file
  EXPECT_EQ(call("set_close_to_tray", Json{{"enabled", false}}), "err:could not save settings: Not a directory");
  EXPECT_EQ(call("get_close_to_tray"), "ok:true");
}

TEST_F(DispatcherTest, APlantedLinkAtTheTemporaryNameIsNotWrittenThrough) {
  std::filesystem::create_directories(*m_folders.roaming);
  const auto target = m_temp / "elsewhere.txt";
  std::ofstream(target) << "untouched";
  std::filesystem::create_symlink(target, *m_folders.roaming / "shell-settings.json.tmp");
  const auto answer = call("set_close_to_tray", Json{{"enabled", false}});
  EXPECT_EQ(answer.find(m_temp.path().string()), std::string::npos) << answer;
  EXPECT_EQ(velmo::read_file(target).value(), "untouched");
}

TEST_F(DispatcherTest, PanicReportsAreHandedOverOnce) {
  velmo::shell::append_panic_record(*m_folders.local_data, {"boom", std::nullopt, "main", 7, "0.1.0", "linux x86_64"});
  EXPECT_EQ(call("take_panic_reports"),
            R"(ok:[{"message":"boom","location":null,"thread":"main","occurredAt":7,"appVersion":"0.1.0",)"
            R"("platform":"linux x86_64"}])");
  // Taking the reports also clears them, so the second call finds none.
  EXPECT_EQ(call("take_panic_reports"), "ok:[]");
}

// Links queue up until the page first asks for them. After that a new link goes out as an event
// and is not queued, so no link arrives twice.
TEST_F(DispatcherTest, PendingLinksAreTakenAndThenSentAsEvents) {
  auto& pending = *m_states.state<velmo::links::PendingLinks>();
  const velmo::links::LinkEmitter emit = [&](const Json& p) { return m_app.emit("main", "links://open", p); };
  velmo::links::deliver_links(pending, {"mailto:a", "velmomail://compose"}, emit);
  EXPECT_EQ(call("take_pending_links"), R"(ok:["mailto:a","velmomail://compose"])");
  velmo::links::deliver_links(pending, {"mailto:b"}, emit);
  // One event in total shows that the two links delivered before the first take were not emitted
  // as well.
  ASSERT_EQ(m_app.events.size(), 1u);
  EXPECT_EQ(m_app.events[0].name, "links://open");
  EXPECT_EQ(call("take_pending_links"), "ok:[]");
}

TEST_F(DispatcherTest, MailFramesKeepTheNewestSixteen) {
  EXPECT_EQ(call("mail_frame_open", Json{{"document", "<p>1</p>"}}), R"(ok:"1")");
  for (int i = 2; i <= 17; ++i) call("mail_frame_open", Json{{"document", "d"}});
  auto& frames = *m_states.state<velmo::mail_frame::MailFrames>();
  ASSERT_EQ(frames.frames.size(), 16u);
  EXPECT_EQ(frames.frames.front().id, 2u);
  EXPECT_EQ(call("mail_frame_close", Json{{"id", "+17"}}), "ok:null");
  EXPECT_EQ(frames.frames.back().id, 16u);
  for (const char* id : {"", "+", "-3", "3 ", "0x3", "18446744073709551616"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("mail_frame_close", Json{{"id", id}}), "ok:null");
  }
  EXPECT_EQ(frames.frames.size(), 15u);
  EXPECT_EQ(call("mail_frame_open", Json{{"document", std::string(26'214'401, 'x')}}),
            "err:message too large to display");
  EXPECT_EQ(frames.last_id, 17u);
}

TEST_F(DispatcherTest, OpensOnlyListedPagesOfTheService) {
  struct Case {
    const char* url;
    const char* answer;
  };
  const Case cases[] = {
      {"https://my.velmo.example/settings", "ok:null"},
      {"https://my.velmo.example/settings/notifications?tab=1", "ok:null"},
      {"HTTPS://MY.velmo.example/", "ok:null"},
      {"https://my.velmo.example/a/../login", "ok:null"},
      {"https://my.velmo.example/Settings", "err:not a page the app opens"},
      {"https://my.velmo.example/settingsx", "err:not a page the app opens"},
      {"https://my.velmo.example/settings#x", "err:not a page the app opens"},
      {"https://my.velmo.example/settings#", "err:not a page the app opens"},
      {"https://other.example/settings", "err:not a page the app opens"},
      {"http://my.velmo.example/settings", "err:not a page the app opens"},
      {"https://my.velmo.example:444/settings", "err:not a page the app opens"},
      {"https://u@my.velmo.example/settings", "err:not a page the app opens"},
      {"https://my.velmo.example/settings/..%2fx", "err:not a page the app opens"},
      {"settings", "err:not a URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(call("open_web_page", Json{{"url", c.url}}), c.answer);
  }
  EXPECT_EQ(m_app.opened.front(), "https://my.velmo.example/settings");
  EXPECT_EQ(m_app.opened.size(), 4u);
  m_app.fail_open = true;
  EXPECT_EQ(call("open_web_page", Json{{"url", "https://my.velmo.example/"}}), "err:no handler for this address");
}

TEST_F(DispatcherTest, CspReportsAreDropped) {
  // The key must be present, but null is accepted as its value.
  EXPECT_EQ(call("log_csp_violation", Json{{"report", nullptr}}), "ok:null");
  EXPECT_EQ(call("log_csp_violation"),
            "err:invalid args `report` for command `log_csp_violation`: command log_csp_violation missing required "
            "key report");
}

}  // namespace
