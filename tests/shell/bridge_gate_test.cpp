/*
 * Sends sealed calls through the bridge to a recording dispatcher, and tests the opener, the
 * replay guard and the frame page's epochs on their own as well. A call is a JSON text sealed
 * under a shared key, with a nonce made of an epoch and a counter. It arrives either as one base64
 * text or as bytes with the nonce beside them. The bridge opens it, refuses repeats, checks
 * window, page and command, then looks for repeated members, and only then passes command and
 * payload on. Epochs link the two ends: serving a frame page hands one out, and the bridge asks
 * for the newest through a function.
 */
#include "shell/bridge.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "config/context.hpp"
#include "framework/app_scheme.hpp"
#include "framework/fake_assets.hpp"
#include "support/command_env.hpp"
#include "support/wipe_watch.hpp"

namespace {

using velmo::Json;
using velmo::shell::Bridge;
using velmo::shell::ChannelNonce;
using velmo::shell::ReplayGuard;

// One text answers every failure of the channel, so the caller cannot tell which check a call
// failed. Permission and argument errors have texts of their own.
constexpr std::string_view kRefused = "refused: the call did not come through the isolation frame";
constexpr std::string_view kLocalPage = "velmo://localhost/index.html";
constexpr std::string_view kFrameOrigin = "isolation-0123abcd://localhost";

// The newest epoch the gate takes as handed out to a frame page.
std::uint32_t g_last_epoch = 4;
// The bridge and the opener take a function, not a number, so they can follow epochs handed out
// later. With 4 as the newest, calls of epochs 1 to 4 pass, while 0 and 5 are refused.
std::uint32_t last_epoch() {
  return g_last_epoch;
}

// Keeps what the bridge answers, in order. Both lists stay empty when the dispatcher takes a call
// without answering, so an empty `rejected` means that the call got through. An error that is not
// a plain text would throw in reject.
struct Answers final : velmo::shell::Responder {
  void resolve(std::string text) override { resolved.push_back(std::move(text)); }
  void reject(Json error) override { rejected.push_back(error.get<std::string>()); }
  std::vector<std::string> resolved, rejected;
};

using Key = std::array<unsigned char, 32>;

Key random_key() {
  Key key;
  velmo::random_bytes(key);
  return key;
}

// Builds the text form, nonce and sealed call in base64 with a dot between, for tests that do not
// use the fixture. The same nonce bytes must serve for sealing and for sending, or the call will
// not open.
std::string sealed_body(std::span<const unsigned char> key, ChannelNonce nonce, std::string_view plain) {
  const auto nonce_bytes = velmo::shell::encode_channel_nonce(nonce);
  return velmo::base64_encode(nonce_bytes) + "." +
         velmo::base64_encode(velmo::shell::seal_for_test(key, nonce_bytes, plain));
}

// Both parts are pasted in unescaped, so a test can write payloads that a JSON object could not
// hold, such as one with a member given twice. The command must therefore contain no quotes.
std::string call_text(std::string_view command, std::string_view payload = "{}") {
  return R"({"cmd":")" + std::string(command) + R"(","callback":1,"error":2,"options":{},"payload":)" +
         std::string(payload) + "}";
}

using velmo::framework::ChannelCarrier;

// What a carrier brings: the body, and for bytes the nonce text named beside it.
struct Sent {
  std::string body;
  std::string nonce;
};

// A bridge whose dispatcher only records what reached it; each test runs for both carriers.
class GateTest : public ::testing::TestWithParam<ChannelCarrier> {
 protected:
  // Takes its arguments by value, so a test can keep a call and send the very same bytes again.
  // The dispatcher runs inside handle, so the answers can be read as soon as this returns.
  std::shared_ptr<Answers> send(Sent sent, std::string label = "main", std::string page = std::string(kLocalPage),
                                std::string origin = std::string(velmo::framework::kIsolationRequestOrigin)) {
    auto answers = std::make_shared<Answers>();
    // The text carrier brings no origin, so whatever the caller gave is dropped and only the bytes
    // carrier is judged by it.
    if (GetParam() == ChannelCarrier::Text) origin.clear();
    m_bridge.handle(
        m_env.env,
        {std::move(label), std::move(page), std::move(sent.body), GetParam(), std::move(origin), std::move(sent.nonce)},
        answers);
    return answers;
  }
  // The envelope of this test's carrier around the raw nonce and sealed call.
  Sent envelope(std::string_view nonce, std::string_view sealed) const {
    // Bytes travel raw with only the nonce in base64; text needs both parts encoded.
    if (GetParam() == ChannelCarrier::Bytes) return {std::string(sealed), velmo::base64_encode(nonce)};
    return {velmo::base64_encode(nonce) + "." + velmo::base64_encode(sealed), ""};
  }
  // Seals and wraps in one step. A nonce may be used only once per test, because the bridge
  // remembers it and would refuse the second call as a replay. Without a key the bridge's own is
  // used.
  Sent body(ChannelNonce nonce, std::string_view plain, const Key* key = nullptr) const {
    const auto nonce_bytes = velmo::shell::encode_channel_nonce(nonce);
    return envelope(nonce_bytes, velmo::shell::seal_for_test(key ? *key : m_key, nonce_bytes, plain));
  }

  // The order of the members matters: the bridge comes last because it is built from the key and
  // its dispatcher uses the list and the flag above it. It is also destroyed first.
  const Key m_key = random_key();
  const Key m_other_key = random_key();
  bool m_found = true;  // what the recording dispatcher answers
  std::vector<velmo::shell::Invocation> m_dispatched;
  velmo::testing::TestCommandEnv m_env;
  Bridge m_bridge{m_key, "velmo://localhost", &last_epoch, [this](velmo::shell::Invocation call, auto&) {
                    m_dispatched.push_back(std::move(call));
                    // False means that no such command exists; the bridge then writes the
                    // rejection itself.
                    return m_found;
                  }};
};

INSTANTIATE_TEST_SUITE_P(Carriers, GateTest, ::testing::Values(ChannelCarrier::Text, ChannelCarrier::Bytes),
                         [](const auto& info) { return info.param == ChannelCarrier::Text ? "Text" : "Bytes"; });

TEST_P(GateTest, AGoodCallReachesTheDispatcherOnceAndItsReplayIsRefused) {
  // Epoch 3 is below the newest, 4, and still valid: a page served earlier can go on calling.
  const Sent call = body({3, 0}, call_text("set_close_to_tray", R"({"enabled":true})"));
  EXPECT_TRUE(send(call)->rejected.empty());
  ASSERT_EQ(m_dispatched.size(), 1u);
  EXPECT_EQ(m_dispatched[0].name, "set_close_to_tray");
  EXPECT_EQ(m_dispatched[0].payload, Json({{"enabled", true}}));

  // Nothing in the repeated call is wrong except that its number was seen before, and it gets the
  // same text as a forged one.
  EXPECT_EQ(send(call)->rejected, std::vector<std::string>{std::string(kRefused)});
  // The same call under a new number is a new call.
  EXPECT_TRUE(send(body({3, 1}, call_text("set_close_to_tray")))->rejected.empty());
  EXPECT_EQ(m_dispatched.size(), 2u);
}

TEST(GateCarriers, ACallIsOneCallWhicheverWayItCame) {
  // The frame numbers its calls once for both ways: a replay by the other way is still a replay.
  const Key key = random_key();
  velmo::testing::TestCommandEnv env;
  int dispatched = 0;
  Bridge bridge(key, "velmo://localhost", &last_epoch,
                [&](velmo::shell::Invocation, auto&) { return ++dispatched, true; });
  const auto nonce = velmo::shell::encode_channel_nonce({2, 0});
  // Sealed once and then sent in both forms, so the two calls share nonce and ciphertext and
  // differ only in their wrapping.
  const auto sealed = velmo::shell::seal_for_test(key, nonce, call_text("get_close_to_tray"));
  auto answers = std::make_shared<Answers>();
  bridge.handle(env.env,
                {"main", std::string(kLocalPage), sealed, ChannelCarrier::Bytes, "null", velmo::base64_encode(nonce)},
                answers);
  bridge.handle(env.env,
                {"main", std::string(kLocalPage), velmo::base64_encode(nonce) + "." + velmo::base64_encode(sealed),
                 ChannelCarrier::Text, "", ""},
                answers);
  EXPECT_EQ(dispatched, 1);
  // Both calls answer into the same object, so exactly one rejection means that the first passed
  // and the second did not.
  EXPECT_EQ(answers->rejected, std::vector<std::string>{std::string(kRefused)});
}

TEST_P(GateTest, RefusesEverythingNotSealedByOurFrameBeforeTheDispatcher) {
  const std::string plain = call_text("get_close_to_tray");
  const auto nonce = velmo::shell::encode_channel_nonce({2, 7});
  const std::string sealed = velmo::shell::seal_for_test(m_key, nonce, plain);
  // Works on a copy. Flipping one bit always changes the byte, so the result is sure to differ
  // from the original.
  auto flipped = [](std::string text, std::size_t at) {
    text[at] = static_cast<char>(text[at] ^ 0x01);
    return text;
  };
  struct Case {
    const char* name;
    Sent sent;
    // The right origin is the default, so a case that does not name one fails for its envelope or
    // its content alone.
    std::string origin = std::string(velmo::framework::kIsolationRequestOrigin);
  };
  // Those that are sealed correctly but hold a bad call carry numbers of their own in epoch 1, so
  // none can be refused merely as a repeat of another. A repeated `cmd` is refused even when both
  // values agree. 15 bytes is one less than a GCM tag.
  std::vector<Case> cases = {
      {"tampered ciphertext", envelope(nonce, flipped(sealed, 3))},
      {"tampered tag", envelope(nonce, flipped(sealed, sealed.size() - 1))},
      {"tampered nonce", envelope(velmo::shell::encode_channel_nonce({2, 8}), sealed)},
      {"wrong key", body({2, 7}, plain, &m_other_key)},
      {"truncated sealed call", envelope(nonce, sealed.substr(0, sealed.size() - 1))},
      {"shorter than a tag", envelope(nonce, sealed.substr(0, 15))},
      {"empty", {}},
      {"epoch not yet handed out", body({5, 0}, plain)},
      {"epoch zero", body({0, 0}, plain)},
      {"not JSON", body({1, 0}, "cmd=get_close_to_tray")},
      {"not an object", body({1, 1}, R"(["get_close_to_tray"])")},
      {"no command", body({1, 2}, R"({"payload":{}})")},
      {"command not a text", body({1, 3}, R"({"cmd":7,"payload":{}})")},
      {"command given twice", body({1, 4}, R"({"cmd":"get_close_to_tray","cmd":"get_close_to_tray"})")},
      {"payload given twice", body({1, 5}, R"({"cmd":"get_close_to_tray","payload":{},"payload":{}})")},
      {"short nonce", envelope(nonce.substr(0, 11), sealed)},
  };
  // The remaining cases fit one carrier only: text can lack its dot or its encoding, while bytes
  // can lack the nonce or come from the wrong origin.
  if (GetParam() == ChannelCarrier::Text) {
    cases.push_back({"no separator", {velmo::base64_encode(nonce) + velmo::base64_encode(sealed), ""}});
    cases.push_back({"not base64", {"**." + velmo::base64_encode(sealed), ""}});
  } else {
    cases.push_back({"no nonce", {sealed, ""}});
    cases.push_back({"nonce not base64", {sealed, "**"}});
    // The nonce beside the call, not in front of it as the frame once sent it.
    cases.push_back({"nonce in the body", {std::string(nonce) + sealed, ""}});
    // Only the isolation frame posts calls; a page of another origin, or none, is not it.
    cases.push_back({"posted by the program's page", envelope(nonce, sealed), "velmo://localhost"});
    cases.push_back({"posted without an origin", envelope(nonce, sealed), ""});
    cases.push_back({"posted by a mail frame's origin", envelope(nonce, sealed), "mailframe://localhost"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers = send(c.sent, "main", std::string(kLocalPage), c.origin);
    // Exactly one rejection is expected, so a call answered twice would fail here too.
    EXPECT_EQ(answers->rejected, std::vector<std::string>{std::string(kRefused)});
    EXPECT_TRUE(answers->resolved.empty());
  }
  EXPECT_TRUE(m_dispatched.empty());
  // The untampered call still opens: none of the refusals above used up its nonce.
  EXPECT_TRUE(send(envelope(nonce, sealed))->rejected.empty());
  // Many of the cases used this same nonce. A gate that noted the number before the tag proved
  // right would have refused the good call.
  EXPECT_EQ(m_dispatched.size(), 1u);
}

TEST_P(GateTest, AnArgumentNamingAMemberTwiceIsAnArgumentError) {
  // At 65 characters the name is left out of the error, unlike the short ones in the other cases.
  const std::string long_name(65, 'n');
  struct Case {
    const char* name;
    std::string command;
    std::string payload;
    std::string error;
  };
  // The error names the top-level argument first and then the repeated member, however deep it
  // lies: two `b` inside `report` give args `report` and field `b`. A payload that is an array has
  // no argument to name, so it gets the other wording.
  const Case cases[] = {
      {"an argument given twice", "set_close_to_tray", R"({"enabled":true,"enabled":false})",
       "invalid args `enabled` for command `set_close_to_tray`: duplicate field `enabled`"},
      {"a request's member given twice", "api_fetch",
       R"({"request":{"id":"","method":"GET","url":"https://my.velmo.example/api/x","headers":[],"id":"x"}})",
       "invalid args `request` for command `api_fetch`: duplicate field `id`"},
      {"deep inside an argument", "log_csp_violation", R"({"report":[[{"a":{"b":1,"b":2}}]]})",
       "invalid args `report` for command `log_csp_violation`: duplicate field `b`"},
      {"beyond the fast parser's depth", "log_csp_violation",
       R"({"report":)" + std::string(300, '[') + R"({"b":1,"b":2})" + std::string(300, ']') + "}",
       "invalid args `report` for command `log_csp_violation`: duplicate field `b`"},
      {"a long name is not told", "log_csp_violation",
       R"({"report":{")" + long_name + R"(":1,")" + long_name + R"(":2}})",
       "invalid args `report` for command `log_csp_violation`: duplicate field"},
      {"arguments that are no map", "log_csp_violation", R"([{"b":1,"b":2}])",
       "the arguments of command `log_csp_violation` are not valid JSON: duplicate field `b`"},
      {"an event subscription", "plugin:event|listen", R"({"event":"a","event":"b"})",
       "invalid args `event` for command `plugin:event|listen`: duplicate field `event`"},
  };
  // Every call takes the next number of epoch 1; a fixed one would turn all calls after the first
  // into replays.
  std::uint64_t counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers = send(body({1, counter++}, call_text(c.command, c.payload)));
    EXPECT_EQ(answers->rejected, std::vector<std::string>{c.error});
    EXPECT_TRUE(answers->resolved.empty());
  }
  // The permission check comes first, as for any call.
  EXPECT_EQ(send(body({1, counter++}, call_text("set_close_to_tray", R"({"enabled":true,"enabled":true})")), "other")
                ->rejected,
            std::vector<std::string>{"Command set_close_to_tray not allowed by ACL"});
  // The same name in different objects is fine.
  EXPECT_TRUE(
      send(body({1, counter++}, call_text("log_csp_violation", R"({"report":{"a":{"id":1},"b":{"id":1},"id":2}})")))
          ->rejected.empty());
  // Only the last call, which repeats no name within one object, got through. The others were
  // answered before the dispatcher saw them.
  EXPECT_EQ(m_dispatched.size(), 1u);
}

TEST_P(GateTest, OnlyTheMainWindowOnTheProgramsOwnOriginIsGranted) {
  struct Case {
    std::string_view label;
    std::string_view page;
    std::string_view command;
  };
  const Case cases[] = {
      {"main", "https://my.velmo.example/index.html", "get_close_to_tray"},
      {"main", "velmo://localhost.example/index.html", "get_close_to_tray"},
      {"main", "http://velmo.localhost/index.html", "get_close_to_tray"},
      {"main", "", "get_close_to_tray"},
      {"other", kLocalPage, "get_close_to_tray"},
      {"Main", kLocalPage, "get_close_to_tray"},
      {"main", kLocalPage, "isolation_refused"},
      {"main", kLocalPage, "plugin:event|emit"},
  };
  std::uint64_t counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.page) + " " + std::string(c.command));
    const auto answers = send(body({1, counter++}, call_text(c.command)), std::string(c.label), std::string(c.page));
    // These calls are sealed correctly and pass the channel, which is why they get the permission
    // text and not the general refusal.
    EXPECT_EQ(answers->rejected, std::vector<std::string>{"Command " + std::string(c.command) + " not allowed by ACL"});
  }
  EXPECT_TRUE(m_dispatched.empty());
}

TEST_P(GateTest, EventSubscriptionsAreAnsweredHereAndUnknownRoutinesNotFound) {
  const auto listened = send(body({1, 0}, call_text("plugin:event|listen", R"({"event":"links://open"})")));
  ASSERT_EQ(listened->resolved.size(), 1u);
  // Two subscriptions must get different answers, even though the second names no event.
  EXPECT_NE(listened->resolved[0], send(body({1, 1}, call_text("plugin:event|listen")))->resolved.at(0));
  EXPECT_EQ(send(body({1, 2}, call_text("plugin:event|unlisten")))->resolved, std::vector<std::string>{"null"});
  EXPECT_TRUE(m_dispatched.empty());

  // From here the dispatcher says that it knows no command. badge_update passes the permission
  // check, so the answer is "not found" and not "not allowed".
  m_found = false;
  EXPECT_EQ(send(body({1, 3}, call_text("badge_update")))->rejected,
            std::vector<std::string>{"Command badge_update not found"});
}

TEST_P(GateTest, DeepArgumentsReachTheDispatcherUnwalked) {
  // The argument decoder answers deep arguments with its own error; the gate neither refuses them
  // nor copies or walks them (a recursive walk of this would overflow the stack).
  constexpr std::size_t kDepth = 1'000'000;
  // A million opening brackets and as many closing ones make a valid JSON text of two million
  // characters.
  std::string payload(kDepth, '[');
  payload.append(kDepth, ']');
  EXPECT_TRUE(send(body({1, 0}, call_text("log_csp_violation", payload)))->rejected.empty());
  ASSERT_EQ(m_dispatched.size(), 1u);
  // Asks only for the outermost type, which needs no walk into the value.
  EXPECT_TRUE(m_dispatched[0].payload.is_array());
}

TEST(ChannelOpener, WipesThePlaintextWhetherOrNotTheCallOpens) {
  constexpr std::string_view kMarker = "passphrase-marker-5b1f0e7c9d2a4638";
  const Key key = random_key();
  velmo::shell::ChannelOpener opener(key, &last_epoch);
  // Holds the marker itself and is never wiped, so it has to outlive the watch: it is built before
  // arming and released after disarming.
  const std::string plain = "{\"passphrase\":\"" + std::string(kMarker) + "\"}";
  const auto nonce = velmo::shell::encode_channel_nonce({1, 0});
  std::string sealed = velmo::shell::seal_for_test(key, nonce, plain);

  velmo::testing::arm_wipe_watch(kMarker);
  {
    // GCM writes the plaintext out before the tag turns out wrong.
    std::string bad_tag = sealed;
    // The last byte belongs to the tag, so the ciphertext still decrypts to the real plaintext
    // before the check fails. That is the case where a plaintext exists but must not be returned.
    bad_tag.back() = static_cast<char>(bad_tag.back() ^ 0x01);
    EXPECT_FALSE(opener.open(nonce, bad_tag).has_value());
    // The same nonce opens now, so the failed attempt did not use it up.
    const auto opened = opener.open(nonce, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()), plain);
  }
  // The block above has ended, so the buffer that open returned was released while the watch was
  // still on.
  EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
}

TEST(GateCarriers, ACallPostedAsBytesIsOpenedWhereItLiesAndWipedThere) {
  constexpr std::string_view kMarker = "passphrase-marker-0c4d8e2a6f1b9357";
  const Key key = random_key();
  velmo::testing::TestCommandEnv env;
  std::vector<velmo::shell::Invocation> dispatched;  // keeps the arguments, and their copy of the marker
  Bridge bridge(key, "velmo://localhost", &last_epoch, [&](velmo::shell::Invocation call, auto&) {
    dispatched.push_back(std::move(call));
    return true;
  });
  const auto nonce = velmo::shell::encode_channel_nonce({1, 0});
  // The unsealed text is a temporary that is gone at the end of this statement, before the watch
  // is armed.
  std::string sealed = velmo::shell::seal_for_test(
      key, nonce, call_text("set_close_to_tray", R"({"enabled":")" + std::string(kMarker) + R"("})"));
  auto answers = std::make_shared<Answers>();
  velmo::testing::arm_wipe_watch(kMarker);
  bridge.handle(
      env.env,
      {"main", std::string(kLocalPage), std::move(sealed), ChannelCarrier::Bytes, "null", velmo::base64_encode(nonce)},
      answers);
  // Disarmed before the checks below, because the value they compare with is another unwiped copy
  // of the marker. The recorded arguments are likewise released only when the test ends.
  EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].payload, Json({{"enabled", std::string(kMarker)}}));
}

TEST(ReplayGuard, TakesEachCounterOnceWithinItsWindow) {
  ReplayGuard guard;
  constexpr auto kWindow = ReplayGuard::kWindow;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // The steps share one guard, so their order is part of the test. After the highest counter n,
  // the guard remembers n - kWindow + 1 up to n and refuses all below. With a window of 8, counter
  // 9 leaves 2 to 9; counter 24 then leaves 17 to 24, so 16 is refused although never seen, and 17
  // is accepted.
  const Step steps[] = {
      {0, true},
      {0, false},
      {2, true},
      {1, true},
      {1, false},
      {2, false},           // a little out of order
      {kWindow + 1, true},  // 2 is now the oldest remembered
      {1, false},
      {2, false},
      {3, true},
      {3, false},
      {kWindow - 1, true},  // inside the window, not seen yet
      {3 * kWindow, true},  // a jump past the window forgets all
      {kWindow + 1, false},
      {2 * kWindow, false},  // below the window now: refused
      {2 * kWindow + 1, true},
      {3 * kWindow, false},
      {3 * kWindow + 1, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.counter);
    EXPECT_EQ(guard.accept({1, step.counter}), step.accepted);
  }
  EXPECT_FALSE(guard.accept({0, 0}));  // never handed out
}

TEST(ReplayGuard, KeepsAFewEpochsAndRefusesEveryOneBelowTheOnesItDropped) {
  ReplayGuard guard;
  constexpr auto kEpochs = static_cast<std::uint32_t>(ReplayGuard::kEpochs);
  // Fills the table exactly. With four epochs, for example, it would hold 10 to 13, and 14 would
  // later push out 10.
  for (std::uint32_t epoch = 10; epoch < 10 + kEpochs; ++epoch) EXPECT_TRUE(guard.accept({epoch, 0}));
  // Each epoch has a window of its own.
  EXPECT_TRUE(guard.accept({10, 1}));
  // The number 0 was used in epoch 11 while filling; what epoch 10 has seen since makes no
  // difference to it.
  EXPECT_FALSE(guard.accept({11, 0}));

  // A full table: an epoch older than every kept one is dropped at once, and all below it with it.
  EXPECT_FALSE(guard.accept({5, 0}));
  EXPECT_FALSE(guard.accept({5, 1}));
  EXPECT_FALSE(guard.accept({3, 0}));
  // Epoch 10 still accepts new numbers, so the refused older epochs took no place in the table.
  EXPECT_TRUE(guard.accept({10, 2}));

  // A newer epoch takes the place of the lowest; its calls can never come back.
  EXPECT_TRUE(guard.accept({10 + kEpochs, 0}));
  // The number 3 was never used in epoch 10. It is refused because the whole epoch has been
  // dropped; otherwise a forgotten epoch would accept its old calls again.
  EXPECT_FALSE(guard.accept({10, 3}));
  EXPECT_FALSE(guard.accept({10, 0}));
  EXPECT_FALSE(guard.accept({11, 0}));
  // Epoch 11 kept its window when 10 was dropped: the used 0 is refused and the new 1 accepted.
  EXPECT_TRUE(guard.accept({11, 1}));
}

TEST(FrameEpochs, EachServedFramePageGetsTheNextEpochUncached) {
  velmo::framework::testing::FakeAssets assets;
  assets.add("/index.html", "text/html",
             R"html(<script nonce="__VELMO_SCRIPT_NONCE__">go("__VELMO_FRAME_EPOCH__")</script>)html");
  auto epoch_of = [](const velmo::framework::SchemeResponse& page) {
    const auto at = page.body.find("go(\"");
    // Skips the four characters of go(" to the first digit; the conversion stops at the closing
    // quote.
    return static_cast<std::uint32_t>(std::stoul(page.body.substr(at + 4)));
  };
  const auto first = velmo::framework::serve_isolation_asset(assets, "/index.html", kFrameOrigin);
  const auto second = velmo::framework::serve_isolation_asset(assets, "/index.html", kFrameOrigin);
  ASSERT_EQ(first.status, 200);
  // The count belongs to the whole process and another test may have served pages before, so only
  // the lower bound and the step of one are fixed.
  EXPECT_GE(epoch_of(first), 1u);
  EXPECT_EQ(epoch_of(second), epoch_of(first) + 1);
  EXPECT_EQ(velmo::framework::last_isolation_epoch(), epoch_of(second));
  // A cached page would come back with an epoch already in use, and the calls it numbered afresh
  // would be refused as replays.
  const auto header = std::find(second.headers.begin(), second.headers.end(),
                                std::pair<std::string, std::string>{"Cache-Control", "no-store"});
  EXPECT_NE(header, second.headers.end());

  // The bridge takes calls of the epochs handed out, and none of one not handed out yet.
  const Key key = random_key();
  velmo::testing::TestCommandEnv env;
  int dispatched = 0;
  Bridge bridge(key, "velmo://localhost", &velmo::framework::last_isolation_epoch,
                [&](velmo::shell::Invocation, auto&) { return ++dispatched, true; });
  // All three calls use counter 0, which is no replay because each epoch counts for itself. The
  // third epoch is one past the newest page, so only two calls arrive.
  for (const auto epoch : {epoch_of(first), epoch_of(second), epoch_of(second) + 1}) {
    auto answers = std::make_shared<Answers>();
    bridge.handle(env.env,
                  {"main", std::string(kLocalPage), sealed_body(key, {epoch, 0}, call_text("badge_update")),
                   ChannelCarrier::Text, "", ""},
                  answers);
  }
  EXPECT_EQ(dispatched, 2);
}

TEST(FrameEpochs, TheBuiltFramePageCarriesItsEpochAndAllowList) {
  const auto page =
      velmo::framework::serve_isolation_asset(velmo::config::isolation_asset_table(), "/index.html", kFrameOrigin);
  ASSERT_EQ(page.status, 200);
  // A placeholder left in the page would mean that its value was never filled in, so none of the
  // three may remain.
  for (const char* placeholder : {"__VELMO_SCRIPT_NONCE__", "__VELMO_FRAME_EPOCH__", "__VELMO_ALLOWED_COMMANDS__"})
    EXPECT_EQ(page.body.find(placeholder), std::string::npos) << placeholder;
  // The newest epoch is the one in this page only as long as no other page is served in between.
  EXPECT_NE(page.body.find("Number(\"" + std::to_string(velmo::framework::last_isolation_epoch()) + "\")"),
            std::string::npos);
}

}  // namespace
