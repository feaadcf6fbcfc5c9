// Realtime connections through the real dispatcher against the fake service's WebSocket side:
// what reaches the server, what comes back as events (compared as the page receives their text),
// how each way of ending is reported, and what a newer connection under the same id keeps.
#include "realtime/connections.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/api_env.hpp"
#include "support/refused_port.hpp"

namespace {

using velmo::Json;
using velmo::testing::Upgrade;
using namespace std::chrono_literals;

constexpr const char* kSocketUrl = "https://service.test/api/realtime/accounts";

std::string message_text(std::string_view id, std::string_view data) {
  return R"({"kind":"message","id":")" + std::string(id) + R"(","data":")" + std::string(data) + "\"}";
}
std::string closed_text(std::string_view id, int code) {
  return R"({"kind":"closed","id":")" + std::string(id) + R"(","code":)" + std::to_string(code) + "}";
}

// The API proxy's client pointed at the fake service, and the connections with a deadline the
// test chooses (short where the deadline itself is under test).
class RealtimeTest : public ::testing::Test {
 protected:
  explicit RealtimeTest(std::chrono::milliseconds deadline = 5s)
      : connections(std::make_shared<velmo::realtime::RealtimeConnections>(deadline)) {
    env.t.states.manage(connections);
  }
  ~RealtimeTest() override { velmo::realtime::close_all(*connections, 5s); }

  std::string open(std::string_view id, std::string_view url = kSocketUrl) {
    return env.t.call("realtime_open", {{"id", id}, {"url", url}});
  }
  // Starts realtime_open without waiting for its answer.
  std::shared_ptr<velmo::testing::RecordedAnswer> start_open(std::string_view id) {
    auto answer = std::make_shared<velmo::testing::RecordedAnswer>();
    EXPECT_TRUE(
        velmo::shell::invoke_handler({"realtime_open", Json{{"id", id}, {"url", kSocketUrl}}, answer}, env.t.env));
    return answer;
  }
  std::string send(std::string_view id, std::string_view frame) {
    return env.t.call("realtime_send", {{"id", id}, {"frame", frame}});
  }
  std::string close(std::string_view id) { return env.t.call("realtime_close", {{"id", id}}); }

  // The realtime events so far, as text.
  std::vector<std::string> events() {
    const std::lock_guard hold(env.t.app.mutex);
    std::vector<std::string> texts;
    for (const auto& event : env.t.app.events) {
      EXPECT_EQ(event.label, "main");
      EXPECT_EQ(event.name, "realtime://event");
      texts.push_back(event.text);
    }
    return texts;
  }
  // Waits up to 10 s until `count` events have come, and returns them all.
  std::vector<std::string> wait_events(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (events().size() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return events();
  }
  // Opens `id`, has the fake end the connection with `command`, and expects one closed event with
  // `code`.
  void expect_closed_by(const std::string& id, const std::string& command, int code) {
    const auto before = events().size();
    ASSERT_EQ(open(id), "ok:null");
    ASSERT_EQ(send(id, command), "ok:null");
    const auto got = wait_events(before + 1);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back(), closed_text(id, code));
  }
  // Waits up to 10 s until `text` has come, and returns every event so far.
  std::vector<std::string> wait_event(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto has = [&] {
      const auto got = events();
      return std::find(got.begin(), got.end(), text) != got.end();
    };
    while (!has() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return events();
  }
  // Waits up to 10 s until the server has read `count` upgrade requests.
  void wait_upgrades(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (upgrades().size() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(upgrades().size(), count);
  }
  std::vector<velmo::testing::Received> upgrades() {
    std::vector<velmo::testing::Received> found;
    for (auto& received : env.service.received())
      if (received.target == "/api/realtime/accounts") found.push_back(std::move(received));
    return found;
  }
  void wait_server_closes(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (env.service.websocket_closes().size() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
  }

  velmo::testing::ApiEnv env;
  std::shared_ptr<velmo::realtime::RealtimeConnections> connections;
};

class ShortDeadline : public RealtimeTest {
 protected:
  ShortDeadline() : RealtimeTest(300ms) {}
};

TEST_F(RealtimeTest, FramesGoOutInOrderAndTheirEchoesComeBackAsEvents) {
  ASSERT_EQ(open("c-1"), "ok:null");
  const std::vector<std::string> frames = {"hello", "quote \" and \\ and \xC3\xBC", std::string(16 * 1024, 'f')};
  for (const auto& frame : frames) ASSERT_EQ(send("c-1", frame), "ok:null");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(send("c-1", std::to_string(i)), "ok:null");

  const auto got = wait_events(23);
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(got[0], message_text("c-1", "hello"));
  EXPECT_EQ(got[1], message_text("c-1", "quote \\\" and \\\\ and \xC3\xBC"));
  EXPECT_EQ(got[2], message_text("c-1", std::string(16 * 1024, 'f')));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[3 + i], message_text("c-1", std::to_string(i)));
}

// Exactly the upgrade's own headers and our user agent once: Beast's is replaced, nothing is added.
TEST_F(RealtimeTest, TheHandshakeCarriesTheUpgradeHeadersAndTheClientsUserAgentOnly) {
  ASSERT_EQ(open("c-1"), "ok:null");
  const auto seen = upgrades();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  std::vector<std::string> names;
  for (const auto& line : seen[0].header_lines) {
    const auto colon = line.find(':');
    names.push_back(line.substr(0, colon));
    if (line.starts_with("Host:")) {
      EXPECT_EQ(line, "Host: service.test");
    } else if (line.starts_with("User-Agent:")) {
      EXPECT_EQ(line, "User-Agent: VelmoMailDesktop/0.1.0 (linux)");
    } else if (line.starts_with("Sec-WebSocket-Version:")) {
      EXPECT_EQ(line, "Sec-WebSocket-Version: 13");
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                             "Upgrade", "User-Agent"}));
}

// Texts up to the event limit are reported whole, longer ones and binary messages not at all,
// pings are answered; none of it ends the connection.
TEST_F(RealtimeTest, OnlyTextsWithinTheLimitBecomeEvents) {
  ASSERT_EQ(open("c-1"), "ok:null");
  for (const char* command :
       {"fake:text 65536", "fake:text 65537", "fake:binary 70000", "fake:binary 3", "fake:ping", "after"})
    ASSERT_EQ(send("c-1", command), "ok:null");
  const auto got = wait_events(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], message_text("c-1", std::string(65536, 'x')));
  EXPECT_EQ(got[1], message_text("c-1", "pinged"));
  EXPECT_EQ(got[2], message_text("c-1", "after"));
  EXPECT_EQ(env.service.pongs(), 1u);
}

// One connection per way of ending; the closed event's code, and the entry gone with it.
TEST_F(RealtimeTest, EachEndIsReportedWithItsCloseCode) {
  struct Case {
    const char* command;
    int code;
  };
  const Case cases[] = {
      {"fake:close 1000 bye", 1000},
      {"fake:close 1001", 1001},
      {"fake:close 1002", 1002},
      {"fake:close 1003", 1003},
      {"fake:close 1007", 1007},
      {"fake:close 1011", 1011},
      {"fake:close 1013", 1013},
      {"fake:close 3000", 3000},
      {"fake:close 4001 go away", 4001},
      {"fake:close 4999", 4999},
      {"fake:close-empty", 1005},
      {"fake:raw-close 0fa1", 4001},    // the raw path itself: a legal code arrives as it is
      {"fake:raw-close 03e7", 1002},    // 999
      {"fake:raw-close 03ec", 1002},    // 1004
      {"fake:raw-close 03ed", 1002},    // 1005 may not go on the wire
      {"fake:raw-close 03ee", 1002},    // 1006
      {"fake:raw-close 03f6", 1002},    // 1014
      {"fake:raw-close 03f7", 1002},    // 1015
      {"fake:raw-close 07d0", 1002},    // 2000
      {"fake:raw-close 1388", 1002},    // 5000
      {"fake:raw-close 0000", 1002},    // 0
      {"fake:raw-close 0fa1ff", 1006},  // a reason that is not UTF-8: a malformed frame
      {"fake:raw-close 03", 1006},      // a one-byte payload: a malformed frame
      // The close frame decides, however TLS ends after it: here it ends without close_notify.
      {"fake:cut-close 0fa1", 4001},
      {"fake:cut-close 03e8", 1000},
      {"fake:cut-close", 1005},
      {"fake:cut-close 07d0", 1002},  // 2000
      {"fake:drop", 1006},            // TCP closed without a close frame
      {"fake:text 16777217", 1006},   // above the largest message read at all
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id = "row-" + std::to_string(row++);
    expect_closed_by(id, c.command, c.code);
    if (HasFatalFailure()) return;
    EXPECT_EQ(send(id, "late"), "err:no such connection");
  }
}

// A server that ends in a hostile way: whole frames as raw bytes, then a TCP reset.
TEST_F(RealtimeTest, AHostileEndIsReportedWithTheCodeItsFirstValidCloseFrameGave) {
  struct Case {
    const char* command;
    int code;
  };
  const Case cases[] = {
      {"fake:raw-reset 88020fa1", 4001},                  // close, then RST
      {"fake:raw-reset 88020fa1deadbeefdeadbeef", 4001},  // close, garbage, RST
      {"fake:raw-reset 88020fa1880203e8", 4001},          // two close frames: the first decides
      {"fake:raw-fin 890088020fa1", 4001},                // the same, TCP closed without a reset
      {"fake:raw-reset 8a0088020fa1", 4001},              // an unasked pong before the close
      {"fake:raw-reset 01016188020fa1", 4001},            // a close between the fragments of a text
      {"fake:raw-split 88020fa1", 4001},                  // the close frame a byte at a time
      {"fake:raw-reset 08020fa1", 1006},                  // a close frame without FIN
      {"fake:raw-reset 880103", 1006},                    // a one-byte payload
      {"fake:raw-reset 8882000000000fa1", 1006},          // masked by the server
      {"fake:raw-reset c8020fa1", 1006},                  // a reserved bit set
      {"fake:raw-reset 88", 1006},                        // a frame cut in its header
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    expect_closed_by("hostile-" + std::to_string(row++), c.command, c.code);
    if (HasFatalFailure()) return;
  }
}

TEST_F(RealtimeTest, CloseSendsDoneAndReportsOneClosedEvent) {
  ASSERT_EQ(open("c-1"), "ok:null");
  ASSERT_EQ(close("c-1"), "ok:null");
  EXPECT_EQ(send("c-1", "x"), "err:no such connection");
  const auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], closed_text("c-1", 1000));
  wait_server_closes(1);
  const auto closes = env.service.websocket_closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].code, 1000);
  EXPECT_EQ(closes[0].reason, "done");

  EXPECT_EQ(close("c-1"), "ok:null");
  EXPECT_EQ(close("never-opened"), "ok:null");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(RealtimeTest, FramesAreCheckedBeforeTheIdIsLookedUp) {
  EXPECT_EQ(send("nobody", ""), "err:invalid frame");
  EXPECT_EQ(send("nobody", std::string(16 * 1024 + 1, 'f')), "err:invalid frame");
  EXPECT_EQ(send("nobody", std::string(16 * 1024, 'f')), "err:no such connection");
  EXPECT_EQ(events().size(), 0u);
}

// The id is checked first, then the URL; nothing connects for a refused call.
TEST_F(RealtimeTest, RefusesBadIdsAndEveryOtherAddress) {
  const std::string refused = "err:refused: not the realtime socket of an allowed server";
  struct Case {
    std::string id, url, expected;
  };
  const Case cases[] = {
      {std::string(65, 'a'), kSocketUrl, "err:invalid connection id"},
      {"", kSocketUrl, "err:invalid connection id"},
      {"caf\xC3\xA9", kSocketUrl, "err:invalid connection id"},
      {"a b", kSocketUrl, "err:invalid connection id"},
      {"a.b", kSocketUrl, "err:invalid connection id"},
      {"a.b", "not a url", "err:invalid connection id"},
      {"ok", "not a url", refused},
      {"ok", "https://service.test/api/realtime/accounts/", refused},
      {"ok", "https://service.test/api/realtime/accounts?", refused},
      {"ok", "https://service.test/api/realtime/accounts?a=1", refused},
      {"ok", "https://service.test/api/realtime/accounts#x", refused},
      {"ok", "https://service.test/API/realtime/accounts", refused},
      {"ok", "https://other.test/api/realtime/accounts", refused},
      {"ok", "https://service.test:8443/api/realtime/accounts", refused},
      {"ok", "https://u:p@service.test/api/realtime/accounts", refused},
      {"ok", "http://service.test/api/realtime/accounts", refused},
      {"ok", "wss://service.test/api/realtime/accounts", refused},
      {"ok", "https://service.test/api/realtime/accounts" + std::string(3000, 'x'), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(open(c.id, c.url), c.expected);
  }
  EXPECT_EQ(env.service.connections(), 0u);
  EXPECT_EQ(open(std::string(64, 'a')), "ok:null");
}

// The older connection closes with 1000 "done" under the id; the newer keeps the entry.
TEST_F(RealtimeTest, ASecondOpenWithTheIdReplacesTheLiveConnection) {
  ASSERT_EQ(open("c-1"), "ok:null");
  ASSERT_EQ(open("c-1"), "ok:null");
  const auto closed = wait_events(1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], closed_text("c-1", 1000));
  ASSERT_EQ(send("c-1", "to the newer"), "ok:null");
  const auto got = wait_events(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], message_text("c-1", "to the newer"));
  wait_server_closes(1);
  ASSERT_EQ(env.service.websocket_closes().size(), 1u);
  EXPECT_EQ(env.service.websocket_closes()[0].reason, "done");
}

// An older open that fails after a newer one took its id must leave the newer entry alone.
TEST_F(ShortDeadline, AnOlderOpenFailingLaterKeepsTheNewerConnection) {
  env.service.script_upgrade(Upgrade::Stall);
  auto older = start_open("c-1");
  wait_upgrades(1);
  ASSERT_EQ(open("c-1"), "ok:null");
  EXPECT_EQ(older->wait(), "err:network: timed out");
  ASSERT_EQ(send("c-1", "still here"), "ok:null");
  const auto got = wait_events(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], message_text("c-1", "still here"));
}

TEST_F(ShortDeadline, AnUpgradeThatIsNeverAnsweredTimesOutWithoutAnEvent) {
  env.service.script_upgrade(Upgrade::Stall);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(open("c-1"), "err:network: timed out");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(send("c-1", "x"), "err:no such connection");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events().size(), 0u);
}

TEST_F(RealtimeTest, ARefusedUpgradeFailsTheOpen) {
  env.service.script("/api/realtime/accounts", velmo::testing::answer_of(403, {}, "no"));
  EXPECT_EQ(open("c-1"), "err:network: The WebSocket handshake was declined by the remote peer");
  EXPECT_EQ(send("c-1", "x"), "err:no such connection");
}

// Closed while connecting: the handshake still completes, then the close goes out at once.
TEST_F(RealtimeTest, ACloseWhileConnectingTakesEffectAfterTheHandshake) {
  env.service.script_upgrade(Upgrade::Held);
  auto opening = start_open("c-1");
  wait_upgrades(1);
  ASSERT_EQ(send("c-1", "queued early"), "ok:null");
  ASSERT_EQ(close("c-1"), "ok:null");
  env.service.release_held_upgrades();
  EXPECT_EQ(opening->wait(), "ok:null");
  const auto got = wait_event(closed_text("c-1", 1000));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), closed_text("c-1", 1000));  // nothing after it
  wait_server_closes(1);  // the server records the frame on its own thread
  const auto closes = env.service.websocket_closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].code, 1000);
}

// The page may queue faster than the network drains; the queue has a ceiling.
TEST_F(RealtimeTest, TheQueueOfAConnectingSocketIsBounded) {
  env.service.script_upgrade(Upgrade::Held);
  auto opening = start_open("c-1");
  wait_upgrades(1);
  for (std::size_t i = 0; i < velmo::realtime::OutgoingQueue::kMaxQueued; ++i) ASSERT_EQ(send("c-1", "f"), "ok:null");
  EXPECT_EQ(send("c-1", "f"), "err:too many queued frames");
  ASSERT_EQ(close("c-1"), "ok:null");  // a close is queued even now
  env.service.release_held_upgrades();
  EXPECT_EQ(opening->wait(), "ok:null");
  const auto got = wait_event(closed_text("c-1", 1000));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), closed_text("c-1", 1000));
  EXPECT_EQ(std::count(got.begin(), got.end(), closed_text("c-1", 1000)), 1);
}

TEST_F(RealtimeTest, CloseAllEndsEveryConnectionBeforeItReturns) {
  ASSERT_EQ(open("a"), "ok:null");
  ASSERT_EQ(open("b"), "ok:null");
  velmo::realtime::close_all(*connections, 5s);
  {
    const std::lock_guard hold(connections->mutex);
    EXPECT_EQ(connections->running, 0u);
    EXPECT_TRUE(connections->connections.empty());
  }
  auto got = events();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{closed_text("a", 1000), closed_text("b", 1000)}));
}

// Connections that cannot be made: the failure's description after "network: ", no entry kept.
TEST(RealtimeFailures, AConnectionThatCannotBeMadeFailsTheOpen) {
  struct Case {
    const char* origin_host;
    std::string connect_to;  // empty: the fake service's own
    const char* expected_start;
  };
  const velmo::testing::RefusedPort refusing;
  const std::string closed_port = std::to_string(refusing.port());
  const Case cases[] = {
      {"wrong.test", "", "err:network: certificate verify failed"},
      {"refused.test", "refused.test:443:127.0.0.1:" + closed_port, "err:network: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin_host);
    velmo::testing::FakeService service;  // its certificate names service.test only
    velmo::testing::TestCommandEnv t;
    velmo::net::Engine engine(t.runtime.io());
    const std::string origin = std::string("https://") + c.origin_host;
    t.context.service_origin = origin;
    auto options = velmo::api_proxy::api_client_options("0.1.0");
    options.ca_file = service.ca_file();
    options.connect_to = {c.connect_to.empty() ? service.connect_to(c.origin_host) : c.connect_to};
    options.proxy = velmo::net::ProxyPolicy::None;
    t.states.manage(
        std::make_shared<velmo::api_proxy::ApiProxy>(std::make_shared<velmo::net::Client>(engine, options), origin));
    t.states.manage(std::make_shared<velmo::realtime::RealtimeConnections>(5s));
    const auto answer = t.call("realtime_open", {{"id", "c-1"}, {"url", origin + "/api/realtime/accounts"}});
    EXPECT_TRUE(answer.starts_with(c.expected_start)) << answer;
    EXPECT_EQ(service.received().size(), 0u);
    EXPECT_EQ(t.call("realtime_send", {{"id", "c-1"}, {"frame", "x"}}), "err:no such connection");
  }
}

}  // namespace
