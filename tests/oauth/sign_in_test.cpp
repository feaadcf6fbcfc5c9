// Sign-in through the dispatcher: the checks before anything listens, the browser's callback on
// the loopback listener, and the ways a sign-in ends without one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "oauth/loopback_client.hpp"
#include "oauth/oauth_flow.hpp"
#include "oauth/pkce.hpp"
#include "support/command_env.hpp"

namespace {

using namespace std::chrono_literals;
using velmo::Json;
using velmo::testing::callback_get;
using velmo::testing::LoopbackClient;

// Set as the environment's service origin and used as the base of the test URLs, so the refusals
// below come from path, parameters or length, not from a foreign origin.
constexpr std::string_view kOrigin = "https://my.velmo.example";
const std::string kState = "state-0123456789abcdef";

// An answer that can be waited for with a limit.
class Answer : public velmo::shell::Responder {
 public:
  // The prefix lets one string tell a result from a rejection. A promise takes a single value, so
  // a sign-in that answered twice would throw std::future_error here.
  void resolve(std::string text) override { m_promise.set_value("ok:" + text); }
  // The error has to be a JSON string; get throws for any other type.
  void reject(Json error) override { m_promise.set_value("err:" + error.get<std::string>()); }
  // Returns the text "no answer" at the limit, so a sign-in that hangs fails a comparison instead
  // of blocking the run. The future is shared, so waiting again gives the same text.
  std::string wait(std::chrono::milliseconds limit = 20s) {
    if (m_answer.wait_for(limit) != std::future_status::ready) return "no answer";
    return m_answer.get();
  }
  bool answered() { return m_answer.wait_for(0s) == std::future_status::ready; }

 private:
  std::promise<std::string> m_promise;
  // Built from m_promise, so it must stay declared after it: members are initialized in
  // declaration order.
  std::shared_future<std::string> m_answer = m_promise.get_future().share();
};

class SignInTest : public ::testing::Test {
 protected:
  // Called from SetUp rather than a constructor, so a derived fixture's override takes effect.
  virtual velmo::oauth::SignInTiming timing() { return {}; }
  void SetUp() override {
    m_env.context.service_origin = std::string(kOrigin);
    m_env.states.manage(std::make_shared<velmo::oauth::OAuthFlow>(timing()));
  }
  // A test stopped by a failed ASSERT may leave its sign-in waiting; this ends it. With nothing
  // waiting the command changes nothing.
  void TearDown() override { m_env.call("oauth_cancel"); }

  // A refused URL still makes invoke_handler return true: the refusal comes through the answer,
  // which the handler shares with the caller.
  std::shared_ptr<Answer> start(const std::string& url) {
    auto answer = std::make_shared<Answer>();
    EXPECT_TRUE(velmo::shell::invoke_handler({"oauth_sign_in", Json{{"authorizeUrl", url}}, answer}, m_env.env));
    return answer;
  }
  // Starts a sign-in and plays the browser up to the opened page: the listener's port.
  std::uint16_t start_waiting(std::shared_ptr<Answer>& answer, const std::string& state = kState) {
    // The list of opened pages grows over a whole test, so a second sign-in must wait for one
    // entry more than it found, not for a non-empty list.
    const std::size_t before = opened().size();
    answer = start(velmo::testing::authorize_url(kOrigin, state));
    // Polls for about ten seconds at most (2000 times 5 ms).
    for (int i = 0; i < 2000 && opened().size() == before; ++i) std::this_thread::sleep_for(5ms);
    const auto urls = opened();
    // 0 means no page was opened; callers assert on it before they connect.
    if (urls.size() == before) return 0;
    return velmo::testing::redirect_port(urls.back());
  }
  // Copies the list under the app's mutex, so callers can look through it without holding the lock
  // while a sign-in may be adding to it.
  std::vector<std::string> opened() {
    const std::lock_guard hold(m_env.app.mutex);
    return m_env.app.opened;
  }

  velmo::testing::TestCommandEnv m_env;
};

// Without a line break, find gives npos and the whole text is returned, so an empty response
// yields an empty status line.
std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}
std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST_F(SignInTest, TheRightCallbackEndsTheSignInWithItsValues) {
  std::shared_ptr<Answer> answer;
  const auto port = start_waiting(answer);
  ASSERT_NE(port, 0);
  const std::string url = opened().back();
  // Only a prefix can be compared, because authorize_url makes a new random challenge on every
  // call. The origin (24 characters), the path with its "?" (17) and "client_id=" (10) make 51, so
  // 60 ends inside the client id, well before the challenge.
  EXPECT_TRUE(url.starts_with(velmo::testing::authorize_url(kOrigin, kState).substr(0, 60)));
  // The page's own parameters stay in place and redirect_uri is added after the last one,
  // percent-encoded and naming the listener's real port.
  EXPECT_TRUE(url.ends_with("&scope=mail&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) +
                            "%2Foauth%2Fcallback"));

  LoopbackClient browser(port);
  // Covers both decodings of a query: "+" becomes a space and "%21" becomes "!", as the answer
  // below shows.
  const std::string response = browser.request(callback_get("code=the+code%21&state=" + kState));
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(response).find("You\u2019re signed in"), std::string::npos);
  EXPECT_EQ(answer->wait(), "ok:{\"code\":\"the code!\",\"state\":\"" + kState +
                                "\",\"error\":null,\"redirectUri\":\"http://127.0.0.1:" + std::to_string(port) +
                                "/oauth/callback\"}");
  // The listener went with the answer.
  LoopbackClient late(port);
  EXPECT_FALSE(late.connected());
}

// An error with the right state still resolves the sign-in rather than rejecting it: the error
// travels in the values with a null code. The browser gets status 200 and only the page's text
// tells of the failure.
TEST_F(SignInTest, AnErrorCallbackEndsTheSignInWithTheFailurePage) {
  std::shared_ptr<Answer> answer;
  const auto port = start_waiting(answer);
  ASSERT_NE(port, 0);
  LoopbackClient browser(port);
  const std::string response = browser.request(callback_get("error=access_denied&state=" + kState));
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(response).find("Sign-in didn\u2019t finish"), std::string::npos);
  EXPECT_EQ(answer->wait(), "ok:{\"code\":null,\"state\":\"" + kState +
                                "\",\"error\":\"access_denied\",\"redirectUri\":\"http://127.0.0.1:" +
                                std::to_string(port) + "/oauth/callback\"}");
}

// Strays must neither end nor break the sign-in. Another path or method gets 404, and methods are
// case-sensitive, so "get" counts as another one. The right path and method with a missing,
// shortened or wrong state gets 400.
TEST_F(SignInTest, OtherRequestsAreAnsweredAndTheSignInGoesOn) {
  std::shared_ptr<Answer> answer;
  const auto port = start_waiting(answer);
  ASSERT_NE(port, 0);
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /oauth/callback?code=c&state=" + kState + " HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"get /oauth/callback?code=c&state=" + kState + " HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {callback_get("code=c&state=wrong-state-0123456789"), "HTTP/1.1 400 Bad Request"},
      {callback_get("code=c&state=" + kState.substr(1)), "HTTP/1.1 400 Bad Request"},
      {callback_get("code=c"), "HTTP/1.1 400 Bad Request"},
      {callback_get("code=c&state=wrong-state-0123456789&state=" + kState), "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    LoopbackClient client(port);
    const std::string response = client.request(c.request);
    EXPECT_EQ(status_line(response), c.status) << c.request;
    // A 404 carries an explicit zero length and no body, while a 400 shows the failure page.
    if (c.status.ends_with("404 Not Found")) {
      EXPECT_NE(response.find("\r\nContent-Length: 0\r\n"), std::string::npos);
      EXPECT_EQ(body_of(response), "");
    } else {
      EXPECT_NE(body_of(response).find("Sign-in didn\u2019t finish"), std::string::npos);
    }
  }
  EXPECT_FALSE(answer->answered());
  LoopbackClient browser(port);
  // When state is repeated, the first one decides: the right value before "other" is accepted
  // here, while the last case above, with the wrong value first, got 400.
  EXPECT_EQ(status_line(browser.request(callback_get("state=" + kState + "&state=other&code=c"))), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer->wait().starts_with("ok:{\"code\":\"c\""));
}

TEST_F(SignInTest, ASilentConnectionDoesNotHoldUpTheCallback) {
  std::shared_ptr<Answer> answer;
  const auto port = start_waiting(answer);
  ASSERT_NE(port, 0);
  LoopbackClient silent(port);
  LoopbackClient half(port);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(half.send("GET /oauth/callback?code=x&state=" + kState));  // never finishes its head
  // Gives the listener time to take in both idle connections before the browser arrives.
  std::this_thread::sleep_for(50ms);

  const auto began = std::chrono::steady_clock::now();
  LoopbackClient browser(port);
  EXPECT_EQ(status_line(browser.request(callback_get("code=c&state=" + kState))), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer->wait().starts_with("ok:"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // well before their deadline
  // The end of the sign-in closed them without an answer.
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_EQ(half.read_all(), "");
}

TEST_F(SignInTest, AnOversizedHeadIsJudgedByItsFirstLine) {
  std::shared_ptr<Answer> answer;
  const auto port = start_waiting(answer);
  ASSERT_NE(port, 0);
  {
    LoopbackClient client(port);
    // No blank line ever ends this head, so the 404 can only come from judging the request line
    // once the head has grown too large.
    client.send("GET /elsewhere HTTP/1.1\r\nX-Filler: " + std::string(64 * 1024, 'a'));
    EXPECT_EQ(status_line(client.read_all()), "HTTP/1.1 404 Not Found");
  }
  LoopbackClient browser(port);
  // "GET /oauth/callback?" is 20 characters, "code=c&state=" 13 and the state 22, so the state
  // ends at 55. Cutting at 60 keeps " HTTP" and drops "/1.1", the Host header and the closing
  // blank line; the callback is still accepted.
  browser.send(callback_get("code=c&state=" + kState).substr(0, 60) + "\r\nX-Filler: " + std::string(9000, 'a'));
  EXPECT_EQ(status_line(browser.read_all()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer->wait().starts_with("ok:"));
}

TEST_F(SignInTest, CancelEndsTheWaitingSignIn) {
  EXPECT_EQ(m_env.call("oauth_cancel"), "ok:null");  // nothing waiting: changes nothing

  std::shared_ptr<Answer> answer;
  const auto port = start_waiting(answer);
  ASSERT_NE(port, 0);
  EXPECT_EQ(m_env.call("oauth_cancel"), "ok:null");
  // The cancel command succeeds with null on its own account, while the waiting sign-in is the one
  // rejected.
  EXPECT_EQ(answer->wait(), "err:cancelled");
  LoopbackClient late(port);
  EXPECT_FALSE(late.connected());

  // A finished sign-in's sender, fired late, reaches nothing: the next sign-in still completes.
  std::shared_ptr<Answer> next;
  const auto next_port = start_waiting(next);
  ASSERT_NE(next_port, 0);
  LoopbackClient browser(next_port);
  EXPECT_EQ(status_line(browser.request(callback_get("code=c&state=" + kState))), "HTTP/1.1 200 OK");
  EXPECT_TRUE(next->wait().starts_with("ok:"));
  // The sign-in has already been answered, so this cancel has nothing to end and must not carry
  // over to the one started next.
  EXPECT_EQ(m_env.call("oauth_cancel"), "ok:null");
  std::shared_ptr<Answer> after;
  const auto after_port = start_waiting(after);
  ASSERT_NE(after_port, 0);
  EXPECT_FALSE(after->answered());
  LoopbackClient second(after_port);
  EXPECT_EQ(status_line(second.request(callback_get("code=d&state=" + kState))), "HTTP/1.1 200 OK");
  // The code "d" shows that the answer belongs to this callback and not to the previous sign-in's
  // "c".
  EXPECT_TRUE(after->wait().starts_with("ok:{\"code\":\"d\""));
}

TEST_F(SignInTest, ANewerSignInCancelsTheOneWaiting) {
  std::shared_ptr<Answer> first;
  ASSERT_NE(start_waiting(first), 0);
  // Not a URL: the waiting one goes on.
  EXPECT_EQ(start("not a url")->wait(), "err:refused: not a URL");
  EXPECT_FALSE(first->answered());
  // A URL, even one refused: the waiting one is cancelled.
  EXPECT_EQ(start(std::string(kOrigin) + "/elsewhere")->wait(), "err:refused: not the server's authorization URL");
  EXPECT_EQ(first->wait(), "err:cancelled");

  std::shared_ptr<Answer> second;
  std::shared_ptr<Answer> third;
  ASSERT_NE(start_waiting(second), 0);
  // Its own state sets the third sign-in apart from the second, which is cancelled by the start
  // alone.
  const auto port = start_waiting(third, "third-state-0123456789");
  ASSERT_NE(port, 0);
  EXPECT_EQ(second->wait(), "err:cancelled");
  // Reaches only the third: the second was settled before, and settling it again would throw in
  // its promise.
  m_env.call("oauth_cancel");
  EXPECT_EQ(third->wait(), "err:cancelled");
}

TEST_F(SignInTest, RefusalsComeBeforeAnyListenerOrBrowser) {
  EXPECT_EQ(start(std::string(kOrigin) + "/oauth/authorize?client_id=velmo-mail-desktop")->wait(),
            "err:refused: not the server's authorization URL");
  // This URL differs from an accepted one only by the 20,000-character parameter.
  EXPECT_EQ(start(velmo::testing::authorize_url(kOrigin, kState) + "&pad=" + std::string(20000, 'p'))->wait(),
            "err:refused: not the server's authorization URL");
  // Checked after both answers have arrived, so no browser start can still be on its way.
  EXPECT_TRUE(opened().empty());
  // A number where a string is expected fails as an argument. The 12 characters compared are
  // "err:invalid ", which leaves the rest of the message free.
  EXPECT_EQ(m_env.call("oauth_sign_in", Json{{"authorizeUrl", 5}}).substr(0, 12), "err:invalid ");
}

TEST_F(SignInTest, ABrowserThatCannotStartFailsTheSignIn) {
  {
    const std::lock_guard hold(m_env.app.mutex);
    m_env.app.fail_open = true;
  }
  EXPECT_EQ(start(velmo::testing::authorize_url(kOrigin, kState))->wait(), "err:failed: no handler for this address");
  // The opener records the URL even when it fails, so the port can be read and the listener shown
  // to be closed.
  const auto port = velmo::testing::redirect_port(opened().at(0));
  LoopbackClient late(port);
  EXPECT_FALSE(late.connected());
}

// The first value limits the whole wait for a callback, the second the life of one connection. The
// connection limit must be much the shorter, so that connections can expire while the sign-in
// still waits.
class ShortSignInTest : public SignInTest {
 protected:
  velmo::oauth::SignInTiming timing() override { return {1500ms, 300ms}; }
};

TEST_F(ShortSignInTest, WithoutACallbackTheSignInTimesOut) {
  std::shared_ptr<Answer> answer;
  ASSERT_NE(start_waiting(answer), 0);
  // One second is past the 300 ms connection limit but short of the 1500 ms for the sign-in, so an
  // answer now would be too early.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(answer->answered());
  EXPECT_EQ(answer->wait(), "err:timed-out");
}

TEST_F(ShortSignInTest, ConnectionsEndAtTheirDeadlineWithoutAnAnswer) {
  std::shared_ptr<Answer> answer;
  const auto port = start_waiting(answer);
  ASSERT_NE(port, 0);
  // More silent connections than are served at once, and one that trickles its head.
  std::vector<std::unique_ptr<LoopbackClient>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<LoopbackClient>(port));
  LoopbackClient trickle(port);
  const auto began = std::chrono::steady_clock::now();
  // Sixteen bytes at 50 ms intervals take about 800 ms. If each byte renewed the 300 ms limit, the
  // connection would last past 750 + 300 = 1050 ms and miss the one-second bound below.
  for (char c : std::string("GET /favicon.ico")) {
    // The listener may close the connection partway through, and then send reports false.
    if (!trickle.send(std::string_view(&c, 1))) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(trickle.read_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(silent.front()->read_all(), "");

  LoopbackClient browser(port);
  // The expired connections have made room again, and the sign-in is still within its 1500 ms.
  EXPECT_EQ(status_line(browser.request(callback_get("code=c&state=" + kState))), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer->wait().starts_with("ok:"));
}

}  // namespace
