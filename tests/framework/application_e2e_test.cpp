/*
 * Runs a real application with a web page and checks what the page, the navigation hook and a
 * second process report back. The page's script sends "report", which a worker thread answers
 * while also emitting an event; the script then sends "fail" and "done". On "done" the test tries
 * to leave the page and starts the second process. The run ends once that process has exited and
 * its arguments have arrived. The recorded results are checked after the main loop has returned
 * and the threads are joined.
 */
#include "framework/application.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/encoding.hpp"
#include "desktop_core/main_thread.hpp"
#include "fake_assets.hpp"
#include "support/web_view_test.hpp"

extern char** environ;

namespace {

namespace fw = velmo::framework;
using velmo::Json;

// The second process is given the same id, which is how it finds this instance. The id also names
// the folder where the window state is saved.
constexpr const char* kAppId = "io.velmomail.e2e.test";
// Must match the text between the script tags in kPage byte for byte, because the policy's digest
// is taken over exactly that text.
constexpr const char* kAllowedInline = "window.inlineAllowed = true;";
constexpr const char* kRefusedInline = "window.inlineRan = true;";
constexpr const char* kOutside = "http://127.0.0.1:59999/outside";
constexpr const char* kOutsideFrame = "http://127.0.0.1:59999/frame";

constexpr const char* kPage = R"(<!doctype html><html><head><title>e2e</title>
<script src="/app.js"></script>
<script>window.inlineAllowed = true;</script>
<script>window.inlineRan = true;</script>
</head><body><iframe src="http://127.0.0.1:59999/frame"></iframe></body></html>)";

// Reports through the channel what ran, then answers the event and settles both kinds of reply.
constexpr const char* kAppScript = R"js(
window.addEventListener("DOMContentLoaded", async () => {
  const v = window.__VELMO__;
  v.listen("test://event", (payload) => v.invoke(JSON.stringify({ kind: "event", payload })));
  const report = {
    frozen: Object.isFrozen(Object.prototype),
    inlineAllowed: window.inlineAllowed === true,
    inlineRan: window.inlineRan === true,
  };
  const answer = await v.invoke(JSON.stringify({ kind: "report", report }));
  let rejected = null;
  try { await v.invoke(JSON.stringify({ kind: "fail" })); } catch (error) { rejected = error.message; }
  v.invoke(JSON.stringify({ kind: "done", answer, rejected }));
});
)js";

std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The single quotes belong to the syntax of a hash source in a content security policy.
  return "'sha256-" + velmo::base64_encode(digest) + "'";
}

// What the run saw; everything is touched on the main thread only.
struct Observed {
  // Starts as true, so the check at the end also fails if setup never ran.
  bool window_existed_at_setup = true;
  bool page_finished = false;
  Json report, event_payload, done;
  std::vector<std::string> refused;
  std::vector<std::string> later_args;
  // -1 means the second process has not ended yet; finish_when_done waits for a value of 0 or
  // more.
  int second_start_exit = -1;
  bool timed_out = false;
};

using ApplicationE2E = velmo::testing::WebViewTest;

TEST_F(ApplicationE2E, ServesThePageUnderItsPolicyAndCarriesMessagesEventsAndLaterStarts) {
  fw::testing::FakeAssets assets;
  assets.add("/index.html", "text/html", kPage);
  assets.add("/app.js", "text/javascript", kAppScript);
  assets.add_digest(sha256_source(kAppScript));
  assets.add_inline_digest("/index.html", sha256_source(kAllowedInline));
  // With equal digests, allowing one inline script would allow the other too, and the refusal
  // would prove nothing.
  ASSERT_NE(sha256_source(kAllowedInline), sha256_source(kRefusedInline));

  velmo::config::Context context;
  context.app_id = kAppId;
  context.assets = &assets;
  context.freeze_prototype = true;
  context.csp = {{"default-src", "'none'"}, {"script-src", "'self'"}, {"connect-src", "'none'"},
                 {"frame-src", "http://127.0.0.1:59999"}};  // the frame is left to the navigation hook

  // The callbacks hold references to these locals, which are declared before the application so
  // that they are destroyed after it.
  Observed seen;
  std::atomic<int> reveals_off_main{0};  // the builder's reveal, asked through the handle by a worker
  fw::Application* app_pointer = nullptr;
  std::vector<std::thread> workers;
  std::thread second_start;

  auto finish_when_done = [&] {
    // The arguments and the exit code arrive separately and in either order, so both places call
    // this and the later one ends the run.
    if (!seen.later_args.empty() && seen.second_start_exit >= 0) app_pointer->exit(0);
  };
  auto start_second = [&] {
    // waitpid blocks, so it gets a thread of its own; the main loop must keep running to take the
    // posted exit code.
    second_start = std::thread([&] {
      const std::string helper = VELMO_SECOND_START_PATH;
      char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(kAppId),
                      const_cast<char*>("velmomail://compose"), nullptr};
      pid_t pid = 0;
      int status = -1;
      if (::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, &status, 0);
      // A failed spawn leaves status at -1, which WIFEXITED does not take for a normal exit, so
      // the code becomes 100. That counts as ended but fails the check for 0.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
      (void)app_pointer->post([&, code] {
        seen.second_start_exit = code;
        finish_when_done();
      });
    });
  };

  auto built =
      fw::AppBuilder()
          .single_instance([&](std::vector<std::string> args, std::string) {
            seen.later_args = std::move(args);
            finish_when_done();
          })
          .window_state()
          .main_window_reveal([&] {
            if (!velmo::on_main_thread()) ++reveals_off_main;
          })
          .on_page_load([&](fw::Window& window, const fw::PageLoadEvent& event) {
            if (window.label() == "main" && event.kind == fw::PageLoadEvent::Kind::Finished &&
                event.uri == "velmo://localhost/index.html")
              seen.page_finished = true;
          })
          .on_invoke([&](fw::ChannelMessage message, fw::ChannelReply reply) {
            EXPECT_EQ(message.web_view_label, "main");
            EXPECT_EQ(message.page_uri, "velmo://localhost/index.html");
            const auto body = velmo::parse_json(message.body);
            // A failed ASSERT leaves only this callback, not the test. The message then stays
            // unanswered and the run can go on until the timeout.
            ASSERT_TRUE(body.has_value());
            const auto kind = body->value("kind", "");
            if (kind == "report") {
              seen.report = (*body)["report"];
              // Both the answer and the event leave from another thread.
              workers.emplace_back([app = app_pointer, reply = std::move(reply)]() mutable {
                reply.resolve(Json{{"ok", true}});
                EXPECT_TRUE(app->handle().emit("main", "test://event", Json{{"n", 42}}).ok());
                app->handle().reveal_main_window();
              });
              // The reply has been moved into the worker, so control must not reach the resolve at
              // the end.
              return;
            }
            // The script catches this text as error.message and sends it back as "rejected" in its
            // "done" message.
            if (kind == "fail") return reply.reject("refused on purpose");
            if (kind == "event") seen.event_payload = (*body)["payload"];
            if (kind == "done") {
              seen.done = *body;
              // The hook below must refuse this address and record it.
              webkit_web_view_load_uri(app_pointer->window("main")->web_view(), kOutside);
              start_second();
            }
            reply.resolve(nullptr);
          })
          .setup([&](fw::Application& app) -> velmo::Result<void> {
            seen.window_existed_at_setup = app.window("main") != nullptr;
            velmo::config::WindowConfig config;
            config.label = "main";
            config.title = "e2e";
            config.url = "index.html";
            config.width = 800;
            config.height = 600;
            config.min_width = 400;
            config.min_height = 300;
            config.visible = true;
            config.background = {246, 243, 236};
            fw::WebViewHooks hooks;
            hooks.navigation = [&](std::string_view uri) {
              // The slash after localhost matters: without it, a host that merely begins with
              // "localhost" would pass. The frame's address comes through here as well and is
              // expected among the refused ones.
              if (uri.starts_with("velmo://localhost/")) return true;
              seen.refused.emplace_back(uri);
              return false;
            };
            auto window = app.create_window(config, std::move(hooks));
            if (!window.ok()) return window.release_error();
            return {};
          })
          .build(std::move(context));
  ASSERT_TRUE(built.ok()) << built.error().message;
  auto app = built.release_value();
  // Set before run(), because the message callbacks and the second start's thread reach the
  // application through this pointer.
  app_pointer = app.get();
  // A run that stalls ends after 30 seconds with exit code 1 and timed_out set, rather than
  // hanging the test.
  g_timeout_add_seconds(
      30,
      [](gpointer data) -> gboolean {
        auto* pair = static_cast<std::pair<fw::Application*, Observed*>*>(data);
        pair->second->timed_out = true;
        pair->first->exit(1);
        return G_SOURCE_REMOVE;
      },
      new std::pair<fw::Application*, Observed*>(app.get(), &seen));

  const int code = app->run();
  // The threads use the application and the locals above, so they must end before the results are
  // read and those objects go away. The second start is joined only if "done" ever launched it.
  for (auto& worker : workers) worker.join();
  if (second_start.joinable()) second_start.join();

  EXPECT_FALSE(seen.timed_out);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(seen.window_existed_at_setup);
  EXPECT_TRUE(seen.page_finished);
  EXPECT_EQ(seen.report, (Json{{"frozen", true}, {"inlineAllowed", true}, {"inlineRan", false}}));
  EXPECT_EQ(seen.event_payload, (Json{{"n", 42}}));
  // Exactly one: the worker's call through the handle ran the reveal on the worker's own thread.
  EXPECT_EQ(reveals_off_main.load(), 1);
  EXPECT_EQ(seen.done.value("answer", Json()), (Json{{"ok", true}}));
  EXPECT_EQ(seen.done.value("rejected", Json()), "refused on purpose");
  EXPECT_NE(std::find(seen.refused.begin(), seen.refused.end(), kOutside), seen.refused.end());
  EXPECT_NE(std::find(seen.refused.begin(), seen.refused.end(), kOutsideFrame), seen.refused.end());
  EXPECT_EQ(seen.second_start_exit, 0);
  // The whole command line is handed over, with the program path as its first entry.
  EXPECT_EQ(seen.later_args, (std::vector<std::string>{VELMO_SECOND_START_PATH, kAppId, "velmomail://compose"}));

  // The window state was kept at exit.
  const auto saved = fw::load_window_states(m_home / "config" / kAppId / fw::kWindowStateFile);
  ASSERT_TRUE(saved.contains("main"));
  // The size is the one given in setup.
  EXPECT_EQ(saved.at("main").width, 800);
  EXPECT_EQ(saved.at("main").height, 600);
}

}  // namespace
