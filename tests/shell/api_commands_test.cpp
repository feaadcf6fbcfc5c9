// The API proxy through the real dispatcher against the fake service: what is refused before
// anything is sent, what is sent and what comes back, the size limits, cancellation by id, and the
// swap of refresh tokens for handles.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api_proxy/answer.hpp"
#include "base/encoding.hpp"
#include "support/api_env.hpp"

namespace {

using namespace std::chrono_literals;
using velmo::Json;
using velmo::testing::Answer;
using velmo::testing::answer_of;
using velmo::testing::RecordedAnswer;

// 64 << 20 is 67,108,864 bytes. It bounds the decoded body in both directions, not its base64
// text.
constexpr std::size_t kLimit = std::size_t{64} << 20;

// Builds the object form of a request. The defaults give an empty header list and a JSON null
// body; the id is empty in tests that do not cancel.
Json request(std::string id, std::string method, std::string url, Json headers = Json::array(), Json body = nullptr) {
  return {{"id", std::move(id)},
          {"method", std::move(method)},
          {"url", std::move(url)},
          {"headers", std::move(headers)},
          {"body", std::move(body)}};
}

// The answer's JSON of an "ok:" call; fails the test otherwise.
Json ok_json(const std::string& answer) {
  // The message is cut to 200 characters because an answer may carry a body of many megabytes.
  // EXPECT_TRUE does not leave the function, so the next line returns null instead of parsing an
  // "err:" text as JSON.
  EXPECT_TRUE(answer.starts_with("ok:")) << answer.substr(0, 200);
  if (!answer.starts_with("ok:")) return nullptr;
  return Json::parse(answer.substr(3));
}

// Bodies come back as base64 inside the JSON. A text that does not decode turns into "not base64",
// which then fails the caller's comparison instead of throwing.
std::string body_of(const Json& response) {
  return velmo::base64_decode(response["body"].get<std::string>()).value_or("not base64");
}

// Keeps the order and the duplicates, so comparing the result also checks that repeated headers
// survive and nothing was reordered.
std::vector<std::string> names_of(const Json& response) {
  std::vector<std::string> names;
  for (const auto& pair : response["headers"]) names.push_back(pair[0]);
  return names;
}

class ApiFetch : public ::testing::Test {
 protected:
  std::string fetch(Json call) { return env.t.call("api_fetch", {{"request", std::move(call)}}); }
  // Starts a call without waiting for its answer.
  std::shared_ptr<RecordedAnswer> start(Json call) {
    // The caller holds this object and later calls wait() on it, which lets a test cancel or
    // replace the call while it is still running.
    auto answer = std::make_shared<RecordedAnswer>();
    EXPECT_TRUE(velmo::shell::invoke_handler({"api_fetch", Json{{"request", std::move(call)}}, answer}, env.t.env));
    return answer;
  }
  // Polls for up to 5 s (500 times 10 ms). Tests call it before cancelling, so that the call is
  // known to be in flight. The count covers all requests since the test began, not just new ones.
  // A failed ASSERT leaves only this helper; the test itself goes on.
  void wait_for_requests(std::size_t count) {
    for (int i = 0; i < 500 && env.service.received().size() < count; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(env.service.received().size(), count);
  }
  // A route that answers after `delay`.
  void slow_route(const std::string& path, std::chrono::milliseconds delay) {
    // The delay is captured by value because the handler runs later, after this function has
    // returned.
    env.service.route(path, [delay](const velmo::testing::Received&) {
      Answer answer = Answer::json(200, "{}");
      answer.before_headers = delay;
      return answer;
    });
  }

  velmo::testing::ApiEnv env;
};

TEST_F(ApiFetch, RefusesBeforeSendingAnything) {
  // "aGk=" is the base64 of "hi", and the body cases each spoil it in one way: a trailing line
  // feed, "l" in place of "k", which sets a bit that belongs to no byte, and missing padding.
  const struct {
    Json call;
    std::string answer;
  } cases[] = {
      {request("", "GET", "not a url"), "err:refused: not a URL"},
      {request("", "GET", "https://other.test/api/echo"), "err:refused: not an API URL"},
      {request("", "GET", "https://service.test/apix/echo"), "err:refused: not an API URL"},
      {request("", "GET", "https://service.test/api/echo#"), "err:refused: not an API URL"},
      {request("", "HEAD", "https://service.test/api/echo"), "err:refused: method"},
      {request("", "OPTIONS", "https://service.test/api/echo"), "err:refused: method"},
      {request("", "", "https://service.test/api/echo"), "err:refused: method"},
      {request("", "POST", "https://service.test/api/echo", Json::array(), "aGk=\n"),
       "err:refused: body is not base64"},
      {request("", "POST", "https://service.test/api/echo", Json::array(), "aGl="), "err:refused: body is not base64"},
      {request("", "POST", "https://service.test/api/echo", Json::array(), "aGk"), "err:refused: body is not base64"},
      // The body is checked before the client refuses the header value.
      {request("", "POST", "https://service.test/api/echo", Json::array({{"accept", "a\nb"}}), "!!"),
       "err:refused: body is not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.dump());
    EXPECT_EQ(fetch(c.call), c.answer);
  }
  EXPECT_TRUE(env.service.received().empty());
}

TEST_F(ApiFetch, MalformedRequestsAreArgumentErrors) {
  // A request of the wrong shape fails while the argument is read, so it gets the dispatcher's
  // argument error with this prefix, not the proxy's "refused:" text.
  const std::string prefix = "err:invalid args `request` for command `api_fetch`: ";
  const struct {
    Json call;
    std::string reason;
  } cases[] = {
      {Json{{"id", ""}, {"method", "GET"}, {"url", "https://service.test/api/x"}}, "missing field `headers`"},
      {request("", "GET", "https://service.test/api/x", Json::array({Json::array({"a"})})),
       "headers must be an array of [name, value] pairs"},
      {request("", "GET", "https://service.test/api/x", Json::array(), 5), "body must be a string or null"},
      {request(std::string(257, 'i'), "GET", "https://service.test/api/x"), "id is too long"},
      {request("", "GET", "https://service.test/api/x", Json(std::vector<Json>(129, Json::array({"accept", "x"})))),
       "too many headers"},
      {Json::array({"", "GET"}), "a request array holds five values"},
      {Json("GET"), "a request is an object or an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(fetch(c.call), prefix + c.reason);
  }
}

TEST_F(ApiFetch, SendsTheAllowedHeadersInLowerCaseAndTheBody) {
  // Mixes headers that pass with ones that must not: Cookie, User-Agent, Origin and the empty name
  // are dropped. The two spellings of x-velmo-account are both kept, in order, and sent in lower
  // case.
  const Json headers = Json::array({{"Authorization", "Bearer at"},
                                    {"Cookie", "c=1"},
                                    {"User-Agent", "page"},
                                    {"Origin", "https://evil.test"},
                                    {"", "empty name"},
                                    {"X-Velmo-Account", "1"},
                                    {"x-velmo-account", "2"},
                                    {"Accept", "text/plain; café"}});
  // As an array of the five values, the method in lower case.
  auto response = ok_json(fetch(Json::array(
      {"", "post", "https://SERVICE.test:443/api/echo?q=1", headers, velmo::base64_encode(std::string("hi"))})));
  EXPECT_EQ(response["status"], 404);  // the fake answers unknown paths; any status is an answer
  const auto received = env.service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  // The capitals and the explicit :443 did not stop the URL from counting as the service's, and
  // the query string went out unchanged.
  EXPECT_EQ(received[0].target, "/api/echo?q=1");
  EXPECT_EQ(received[0].body, "hi");
  std::vector<std::string> sent;
  // User-Agent is not filtered out here, because the comparison below has to show the
  // application's own value in place of the "page" that was asked for.
  for (const auto& line : received[0].header_lines)
    if (!line.starts_with("Host:") && !line.starts_with("Content-Length:")) sent.push_back(line);
  EXPECT_EQ(sent, (std::vector<std::string>{"User-Agent: VelmoMailDesktop/0.1.0 (linux)", "authorization: Bearer at",
                                            "x-velmo-account: 1", "x-velmo-account: 2", "accept: text/plain; café"}));

  // Sent as it stands, the CR LF in this value would start a second header line. The request fails
  // instead, and the count below stays at 1.
  EXPECT_EQ(fetch(request("", "GET", "https://service.test/api/echo", Json::array({{"Accept", "a\r\nX-Evil: 1"}}))),
            "err:network: request failed");
  EXPECT_EQ(env.service.received().size(), 1u);
}

TEST_F(ApiFetch, TheRequestBodyMayBeSixtyFourMebibytesExactly) {
  // Answers with the number of bytes received, so the test can tell that the whole body arrived
  // without sending it back.
  env.service.route("/api/size", [](const velmo::testing::Received& received) {
    return Answer::json(200, std::to_string(received.body.size()));
  });
  auto response = ok_json(fetch(request("", "PUT", "https://service.test/api/size", Json::array(),
                                        velmo::base64_encode(std::string(kLimit, 'b')))));
  EXPECT_EQ(body_of(response), std::to_string(kLimit));
  // One byte more is refused before sending: the request count below still shows only the first
  // call.
  EXPECT_EQ(fetch(request("", "PUT", "https://service.test/api/size", Json::array(),
                          velmo::base64_encode(std::string(kLimit + 1, 'b')))),
            "err:too-large");
  EXPECT_EQ(env.service.received().size(), 1u);
}

// A body text too long for the limit is still told apart by its characters first: what is not
// base64 is refused as such, whatever its length.
TEST_F(ApiFetch, ALongBodyIsJudgedAsBase64BeforeItsSize) {
  // Base64 writes 3 bytes as 4 characters. The limit and the two sizes above it all fill
  // 22,369,622 groups, or 89,478,488 characters. With 3 bytes more a further group begins, which
  // makes this the smallest excess that the length of the text alone gives away.
  const std::size_t text_size = velmo::base64_encode(std::string(kLimit + 3, 'b')).size();
  // In the second case the last group is "AAB=". Its "B" stands for the value 1, whose low bits
  // belong to no byte, so the text is not valid base64 although every character is from the
  // alphabet.
  const struct {
    std::string name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"not base64", std::string(text_size, '!'), "err:refused: body is not base64"},
      {"stray bits in the last group", std::string(text_size - 2, 'A') + "B=", "err:refused: body is not base64"},
      {"base64, 3 bytes over", velmo::base64_encode(std::string(kLimit + 3, 'b')), "err:too-large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three texts have the same length, so the different answers can only come from their
    // characters.
    ASSERT_EQ(c.body.size(), 89'478'492u);
    EXPECT_EQ(fetch(request("", "PUT", "https://service.test/api/size", Json::array(), c.body)), c.answer);
  }
  EXPECT_TRUE(env.service.received().empty());
}

TEST_F(ApiFetch, TheAnswerBodyMayBeSixtyFourMebibytesExactly) {
  const struct {
    std::string name;
    Answer::Framing framing;
    std::size_t size;
    // A Content-Length that disagrees with the body, for the last case only: 10 bytes sent,
    // 67,108,865 announced. A chunked answer announces no length, so there the limit has to be
    // noticed while the body is read.
    std::optional<std::uint64_t> announced;
    std::string answer;
  } cases[] = {
      {"announced, at the limit", Answer::Framing::ContentLength, kLimit, std::nullopt, "ok"},
      {"announced, one over", Answer::Framing::ContentLength, kLimit + 1, std::nullopt, "err:too-large"},
      {"chunked, at the limit", Answer::Framing::Chunked, kLimit, std::nullopt, "ok"},
      {"chunked, one over", Answer::Framing::Chunked, kLimit + 1, std::nullopt, "err:too-large"},
      {"announced above, little sent", Answer::Framing::ContentLength, 10, kLimit + 1, "err:too-large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.service.script("/api/big", [&] {
      Answer answer = answer_of(200, {}, std::string(c.size, 'x'), c.framing);
      // Assigns nullopt in all cases but the last, which leaves the announced length to the fake
      // service.
      answer.content_length = c.announced;
      answer.chunk_bytes = 1 << 20;
      return answer;
    }());
    const auto answer = fetch(request("", "GET", "https://service.test/api/big"));
    // "ok" is a marker of this table, not an answer: the body must then come back with its full
    // size.
    if (c.answer == "ok")
      EXPECT_EQ(body_of(ok_json(answer)).size(), c.size);
    else
      EXPECT_EQ(answer, c.answer);
  }
}

TEST_F(ApiFetch, SetCookieAndNonAsciiHeadersNeverReachThePage) {
  // The three spellings of Set-Cookie show that the name is matched without regard to case. X-Bin
  // is dropped for the non-ASCII bytes in its value, while a tab inside a value is allowed.
  env.service.script("/api/headers", answer_of(200,
                                               {{"Set-Cookie", "a=1"},
                                                {"set-cookie", "b=2"},
                                                {"SET-COOKIE", "c=3"},
                                                {"X-Bin", "caf\xc3\xa9"},
                                                {"X-Tab", "a\tb"},
                                                {"X-Dup", "1"},
                                                {"X-Dup", "2"}},
                                               "ok"));
  auto response = ok_json(fetch(request("", "GET", "https://service.test/api/headers")));
  // The names arrive in lower case, and the repeated x-dup stays two pairs instead of being joined
  // into one.
  EXPECT_EQ(names_of(response), (std::vector<std::string>{"x-tab", "x-dup", "x-dup", "content-length"}));
  EXPECT_EQ(response["headers"][0][1], "a\tb");
  EXPECT_EQ(body_of(response), "ok");
}

// The page builds a Headers object from the pairs, which refuses a name that is not an HTTP token.
TEST_F(ApiFetch, OnlyHeaderNamesThatAreTokensReachThePage) {
  // In two of these names a "-" follows the \x escape for a reason: an escape takes in every hex
  // digit after it, so "\x01ctl" would swallow the "c" and become a different byte.
  const struct {
    std::string name;
    const char* passed;  // the name the page gets, or null: the pair is dropped
  } cases[] = {
      {"X-Upper", "x-upper"},
      {"x!#$%&'*+-.^_`|~09AZaz", "x!#$%&'*+-.^_`|~09azaz"},
      {"x\x01-ctl", nullptr},
      {"x\x7f-del", nullptr},
      {"x-name\xef\xbf\xbd", nullptr},
      {"caf\xc3\xa9", nullptr},
      {"x name", nullptr},
      {"x(y)", nullptr},
      {"x\"y", nullptr},
      {"x/y", nullptr},
      {"x@y", nullptr},
      {"x[y]", nullptr},
      {"x{y}", nullptr},
      {"x,y", nullptr},
      {"x;y", nullptr},
      {"x=y", nullptr},
      {"x?y", nullptr},
      {"x\\y", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // X-After follows the name under test, so a bad name must cost only its own pair and not the
    // headers behind it.
    env.service.script("/api/header-name", answer_of(200, {{c.name, "v"}, {"X-After", "1"}}, "ok"));
    auto response = ok_json(fetch(request("", "GET", "https://service.test/api/header-name")));
    std::vector<std::string> expected;
    if (c.passed != nullptr) expected.push_back(c.passed);
    expected.insert(expected.end(), {"x-after", "content-length"});
    EXPECT_EQ(names_of(response), expected);
  }
}

TEST_F(ApiFetch, ACallIsCancelledByItsId) {
  // Five seconds leave ample time to cancel while the service is still holding back its answer.
  slow_route("/api/slow", 5s);
  auto running = start(request("call-1", "GET", "https://service.test/api/slow"));
  wait_for_requests(1);
  // Cancelling an unknown id also answers "ok:null", so the answer does not tell whether a call
  // was stopped; only the call's own "err:aborted" does.
  EXPECT_EQ(env.t.call("api_fetch_cancel", {{"id", "other"}}), "ok:null");
  EXPECT_EQ(env.t.call("api_fetch_cancel", {{"id", "call-1"}}), "ok:null");
  EXPECT_EQ(running->wait(), "err:aborted");
  EXPECT_EQ(env.t.call("api_fetch_cancel", {{"id", "call-1"}}), "ok:null");  // gone already
}

TEST_F(ApiFetch, ALaterCallWithTheSameIdAbortsTheFirstEvenWhenItIsRefused) {
  slow_route("/api/slow", 5s);
  auto first = start(request("same", "GET", "https://service.test/api/slow"));
  wait_for_requests(1);
  // HEAD is refused, yet the first call is aborted all the same: a call takes over its id before
  // its method is checked.
  EXPECT_EQ(fetch(request("same", "HEAD", "https://service.test/api/slow")), "err:refused: method");
  EXPECT_EQ(first->wait(), "err:aborted");
}

// The first call's end must leave the registration of the call that took its id over.
TEST_F(ApiFetch, TheCallThatTookTheIdOverRunsOnAndStaysCancellable) {
  slow_route("/api/slow", 5s);
  // Despite its name this route is the quick one: 300 ms, long enough for the first call to end
  // while the second is still running, and short enough to wait for.
  slow_route("/api/slower", 300ms);
  auto first = start(request("same", "GET", "https://service.test/api/slow"));
  wait_for_requests(1);
  auto second = start(request("same", "GET", "https://service.test/api/slower"));
  EXPECT_EQ(first->wait(), "err:aborted");
  // A status of 200 means that the first call's end did not take the second one down with it.
  EXPECT_EQ(ok_json(second->wait())["status"], 200);

  auto third = start(request("same", "GET", "https://service.test/api/slow"));
  // Counts all three requests: the aborted first, the finished second and the third now in flight.
  wait_for_requests(3);
  EXPECT_EQ(env.t.call("api_fetch_cancel", {{"id", "same"}}), "ok:null");
  EXPECT_EQ(third->wait(), "err:aborted");
}

TEST_F(ApiFetch, ACallWithAnEmptyIdCannotBeCancelled) {
  // Unlike the other cancel tests this call is meant to finish, so the delay only has to outlast
  // the cancel below.
  slow_route("/api/slow", 300ms);
  auto running = start(request("", "GET", "https://service.test/api/slow"));
  wait_for_requests(1);
  EXPECT_EQ(env.t.call("api_fetch_cancel", {{"id", ""}}), "ok:null");
  // Calls with an empty id cannot be addressed, so cancelling "" leaves this one to complete
  // normally.
  EXPECT_EQ(ok_json(running->wait())["status"], 200);
}

TEST_F(ApiFetch, RefreshTokensOfSuccessfulJsonAnswersBecomeHandles) {
  // Both spellings of the member are swapped, each for a handle of its own. Even an empty token
  // gets one, and taking that handle gives back the empty string.
  const struct {
    std::string variant;
    std::vector<std::pair<std::string, std::string>> swapped;  // member, token behind its handle
    std::string rest;                                          // the rewritten body with every handle written as H
  } cases[] = {
      {"refreshToken", {{"refreshToken", "rt-secret"}}, R"({"accessToken":"at-1","refreshToken":"H","userId":"u1"})"},
      {"refresh_token", {{"refresh_token", "rt-snake"}}, R"({"access_token":"at-2","refresh_token":"H"})"},
      {"both", {{"refreshToken", "rt-a"}, {"refresh_token", "rt-b"}}, R"({"refreshToken":"H","refresh_token":"H"})"},
      {"empty", {{"refreshToken", ""}}, R"({"refreshToken":"H"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto response = ok_json(fetch(request("", "GET", "https://service.test/api/tokens/" + c.variant)));
    // The handle changes the length of the body, so the service's content-length would no longer
    // be true and is left out.
    EXPECT_EQ(names_of(response), (std::vector<std::string>{"content-type"}));  // content-length dropped
    const auto body = Json::parse(body_of(response));
    std::string text = body_of(response);  // compared as sent: compact, members sorted
    for (const auto& [member, token] : c.swapped) {
      const std::string handle = body[member];
      // 36 characters are the prefix "rth_" and 32 more.
      EXPECT_EQ(handle.size(), 36u);
      EXPECT_TRUE(handle.starts_with("rth_"));
      auto taken = velmo::api_proxy::take_refresh_handle(env.proxy->refresh_handles, handle);
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(taken->view(), token);
      // Taking a handle uses it up, so a second try with the same one finds nothing.
      EXPECT_FALSE(velmo::api_proxy::take_refresh_handle(env.proxy->refresh_handles, handle).has_value());
      // Handles differ from run to run; writing each as H lets the whole body be compared with a
      // fixed text.
      text.replace(text.find(handle), handle.size(), "H");
    }
    EXPECT_EQ(text, c.rest);
  }
}

TEST_F(ApiFetch, OtherAnswersPassByteForByte) {
  // Each case misses one condition for the swap: a successful status, a member at the top level, a
  // string value, a value that is not yet a handle, an object, JSON at all. The unsorted members
  // of the first body and the space before "z" would be lost if the proxy parsed and rewrote these
  // answers.
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/api/tokens/refreshToken?status=401", R"({"userId":"u1","refreshToken":"rt-secret","accessToken":"at-1"})"},
      {"/api/tokens/nested", R"({"session":{"refreshToken":"rt-nested"},"ok":true})"},
      {"/api/tokens/number", R"({"refreshToken":12345,"refresh_token":null})"},
      {"/api/tokens/handle", R"({"refreshToken":"rth_00000000000000000000000000000000", "z": 1})"},
      {"/api/tokens/array", R"([{"refreshToken":"rt-in-array"}])"},
      {"/api/tokens/text", R"(refreshToken=rt-plain)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = ok_json(fetch(request("", "GET", "https://service.test" + c.target)));
    EXPECT_EQ(body_of(response), c.body);
    EXPECT_EQ(names_of(response), (std::vector<std::string>{"content-type", "content-length"}));
  }
  EXPECT_EQ(env.proxy->refresh_handles.size(), 0u);
}

TEST_F(ApiFetch, HandlesLiveForSixHundredSecondsAndTheNewestThirtyTwoAreKept) {
  std::vector<std::string> handles;
  // Handle i is made at second i, and the clock stands at 33 after the loop. The 33rd handle
  // pushes out the first, which at 33 s is far from expired, so it is the count that removed it.
  for (int i = 0; i < 33; ++i) {
    auto body = Json::parse(body_of(ok_json(fetch(request("", "GET", "https://service.test/api/tokens/empty")))));
    handles.push_back(body["refreshToken"]);
    // Moves the test's own clock forward, so ten minutes pass without any waiting.
    env.now += 1s;
  }
  EXPECT_EQ(env.proxy->refresh_handles.size(), 32u);
  EXPECT_FALSE(velmo::api_proxy::take_refresh_handle(env.proxy->refresh_handles, handles[0]).has_value());
  EXPECT_TRUE(velmo::api_proxy::take_refresh_handle(env.proxy->refresh_handles, handles[1]).has_value());
  // Adds 569 s, which brings the clock to 602. The handle made at second 2 is then 600 s old and
  // gone, the one from second 3 is 599 s old and still valid: the lifetime ends at 600, not after
  // it.
  env.now += 600s - 33s + 2s;  // handles[2] is now exactly 600 s old, handles[3] 599 s
  EXPECT_FALSE(velmo::api_proxy::take_refresh_handle(env.proxy->refresh_handles, handles[2]).has_value());
  EXPECT_TRUE(velmo::api_proxy::take_refresh_handle(env.proxy->refresh_handles, handles[3]).has_value());
}

TEST(ApiProxyHeaders, OnlyTheLengthIsDroppedFromARewrittenAnswer) {
  for (const char* name : {"content-length", "Content-Length", "CONTENT-LENGTH"})
    EXPECT_FALSE(velmo::api_proxy::keeps_response_header(name)) << name;
  // The whole name has to match: "content-lengths" merely begins like the dropped header and is
  // kept, and so is an empty name.
  for (const char* name : {"content-type", "content-lengths", "etag", ""})
    EXPECT_TRUE(velmo::api_proxy::keeps_response_header(name)) << name;
}

}  // namespace
