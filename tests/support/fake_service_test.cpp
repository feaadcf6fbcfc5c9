/*
 * Drives the fake service over real HTTPS with libcurl and compares what the client got with what
 * the server recorded. Each test starts its own service and one Easy client, whose setup maps
 * service.test to the local port and trusts the test CA. Requests then go through `get`, which
 * reuses the one handle, so keep-alive and connection counts can be observed across calls. The
 * service is declared before the client, so the client closes its connections before the server
 * stops.
 */
#include "support/fake_service.hpp"  // first: proves the header stands alone

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using velmo::testing::Answer;
using velmo::testing::FakeService;

// A plain libcurl easy handle, so that the fake is checked by something other than our engine.
struct Easy {
  // The outcome of one transfer. `code` tells whether the transfer itself worked and `status` is
  // the HTTP answer, which stays 0 when no response arrived. `header_lines` holds neither the
  // status line nor line endings.
  struct Reply {
    long status = 0;
    CURLcode code = CURLE_OK;
    std::vector<std::string> header_lines;
    std::string body;
  };

  explicit Easy(const FakeService& service) : handle(curl_easy_init()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, service.ca_file().c_str());
    // libcurl keeps the pointer to this list and does not copy it, so the list stays a member
    // until the handle is gone. The URL keeps the name service.test, which is also the name the
    // certificate is checked against.
    connect_to = curl_slist_append(nullptr, service.connect_to("service.test").c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10000L);
  }
  ~Easy() {
    // The handle goes first because it still refers to both lists.
    curl_easy_cleanup(handle);
    curl_slist_free_all(connect_to);
    curl_slist_free_all(headers);
  }

  Reply get(const std::string& url, const char* method = nullptr, const std::string* body = nullptr) {
    Reply reply;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // A null method clears the one a previous call set, so libcurl falls back to the method
    // implied by the body options below.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
    if (body != nullptr) {
      // The explicit size lets the body hold any bytes, zero included. The data is not copied, so
      // `body` must live until the transfer ends.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
    } else {
      // Turns the handle back to GET after an earlier call that sent a body.
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning fewer bytes than were given would abort the transfer.
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
          static_cast<Reply*>(user)->body.append(data, size * n);
          return size * n;
        });
    // Points at this call's local reply, so it has to be set anew before every transfer.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(
        handle, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
          // libcurl passes one header line per call, with its line ending and without a
          // terminating null.
          std::string line(data, size * n);
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
          if (!line.empty() && !line.starts_with("HTTP/")) static_cast<Reply*>(user)->header_lines.push_back(line);
          return size * n;
        });
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply);
    reply.code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }

  CURL* handle;
  curl_slist* connect_to = nullptr;
  // Filled by a test and sent with every later `get`; freed by the destructor.
  curl_slist* headers = nullptr;
};

TEST(FakeService, EchoesMethodHeadersInOrderAndBodyOverVerifiedTls) {
  FakeService service;
  Easy easy(service);
  easy.headers = curl_slist_append(easy.headers, "X-Dup: one");
  easy.headers = curl_slist_append(easy.headers, "X-Other: between");
  easy.headers = curl_slist_append(easy.headers, "x-dup: two");
  const std::string body = "payload\x01\xff";
  const auto reply = easy.get("https://service.test/echo?q=1", "PATCH", &body);
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);

  const auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "PATCH");
  EXPECT_EQ(received[0].target, "/echo?q=1");
  // The raw bytes are compared here and not through the echo, because 0xff is not valid UTF-8 and
  // JSON text has to be.
  EXPECT_EQ(received[0].body, body);
  std::vector<std::string> ours;
  // libcurl adds headers of its own, such as Host, so only the test's lines are kept for the order
  // check.
  for (const auto& line : received[0].header_lines)
    if (line.starts_with("X-") || line.starts_with("x-")) ours.push_back(line);
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Dup: one", "X-Other: between", "x-dup: two"}));

  const auto echo = nlohmann::json::parse(reply.body);
  EXPECT_EQ(echo["method"], "PATCH");
  EXPECT_EQ(echo["headers"].size(), received[0].header_lines.size());
}

TEST(FakeService, FramesBodiesAsAskedAndKeepsConnectionsAlive) {
  FakeService service;
  Easy easy(service);
  struct Case {
    const char* path;
    std::size_t size;
    const char* framing;  // a header line the answer must hold, or nullptr
  };
  const Case cases[] = {
      {"/bytes/0", 0, "Content-Length: 0"},
      {"/bytes/70000", 70000, "Content-Length: 70000"},
      {"/chunked/70000", 70000, "Transfer-Encoding: chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = easy.get(std::string("https://service.test") + c.path);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.body, std::string(c.size, 'x'));
    EXPECT_NE(std::find(reply.header_lines.begin(), reply.header_lines.end(), c.framing), reply.header_lines.end());
  }
  // One connection for three requests shows that each body ended exactly where its framing said;
  // otherwise the handle could not have reused it.
  EXPECT_EQ(service.connections(), 1u);

  const auto until_close = easy.get("https://service.test/until-close/300");
  // Without a length the close is the regular end of the body, so this succeeds, while 10 bytes
  // out of an announced 100 count as a partial file.
  EXPECT_EQ(until_close.code, CURLE_OK);
  EXPECT_EQ(until_close.body.size(), 300u);
  const auto lying = easy.get("https://service.test/lying/100/10");
  EXPECT_EQ(lying.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(service.connections(), 2u);  // the first closed after /until-close, the second after the lie
  EXPECT_EQ(easy.get("https://service.test/bytes/1").body, "x");
  EXPECT_EQ(service.connections(), 3u);
}

TEST(FakeService, AnswersChosenStatusesHeadersAndScriptedAnswersOnce) {
  FakeService service;
  Easy easy(service);
  EXPECT_EQ(easy.get("https://service.test/status/418").status, 418);
  const auto redirect = easy.get("https://service.test/redirect/307");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_NE(std::find(redirect.header_lines.begin(), redirect.header_lines.end(), "Location: /echo"),
            redirect.header_lines.end());

  const auto headers = easy.get("https://service.test/headers");
  const std::vector<std::string> expected = {"Set-Cookie: a=1", "set-cookie: b=2", "SET-COOKIE: c=3",
                                             "X-High: caf\xe9", "X-Dup: 1",        "X-Dup: 2"};
  // The slice below skips one header line and takes the next six, so at least seven must exist
  // before the iterators are formed.
  ASSERT_GE(headers.header_lines.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(headers.header_lines.begin() + 1, headers.header_lines.begin() + 7), expected);

  Answer scripted = Answer::json(503, R"({"once":true})");
  service.script("/oauth/token", scripted);
  // The scripted answer is used up here, so the same path gives the built-in 200 next.
  EXPECT_EQ(easy.get("https://service.test/oauth/token").status, 503);
  const auto usual = easy.get("https://service.test/oauth/token");
  EXPECT_EQ(usual.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(usual.body).contains("refresh_token"));
  EXPECT_EQ(easy.get("https://service.test/nowhere").status, 404);
}

TEST(FakeService, RefreshEndpointRotatesTokensAndRefusesAReusedOne) {
  FakeService service;
  Easy easy(service);
  const std::string token = service.issue_refresh_token();
  const std::string first = nlohmann::json{{"refreshToken", token}}.dump();
  const auto rotated = easy.get("https://service.test/api/auth/mobile-refresh", "POST", &first);
  ASSERT_EQ(rotated.status, 200);
  const auto answer = nlohmann::json::parse(rotated.body);
  ASSERT_TRUE(answer["refreshToken"].is_string());
  EXPECT_NE(answer["refreshToken"], token);
  EXPECT_TRUE(answer["accessToken"].is_string());
  EXPECT_TRUE(answer["expiresAt"].is_string());

  const auto reused = easy.get("https://service.test/api/auth/mobile-refresh", "POST", &first);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(nlohmann::json::parse(reused.body)["code"], "refresh_token_reused");

  // The successor is used after its predecessor was replayed, which shows that a refused replay
  // does not cancel the rotated token.
  const std::string next = nlohmann::json{{"refreshToken", answer["refreshToken"]}}.dump();
  EXPECT_EQ(easy.get("https://service.test/api/auth/mobile-refresh", "POST", &next).status, 200);
  const std::string unknown = R"({"refreshToken":"never-issued"})";
  EXPECT_EQ(easy.get("https://service.test/api/auth/mobile-refresh", "POST", &unknown).status, 401);
  const std::string broken = "not json";
  EXPECT_EQ(easy.get("https://service.test/api/auth/mobile-refresh", "POST", &broken).status, 400);
}

TEST(FakeService, ServesTokenVariants) {
  FakeService service;
  Easy easy(service);
  EXPECT_EQ(nlohmann::json::parse(easy.get("https://service.test/api/tokens/nested").body)["session"]["refreshToken"],
            "rt-nested");
  EXPECT_EQ(easy.get("https://service.test/api/tokens/refreshToken?status=401").status, 401);
  EXPECT_TRUE(nlohmann::json::parse(easy.get("https://service.test/api/tokens/array").body).is_array());
  // With exceptions turned off, a body that is not JSON parses to a discarded value instead of
  // throwing.
  EXPECT_TRUE(
      nlohmann::json::parse(easy.get("https://service.test/api/tokens/text").body, nullptr, false).is_discarded());
}

TEST(FakeService, RefusesAClientThatDoesNotTrustItsCa) {
  FakeService service;
  Easy easy(service);
  // The address mapping stays in place, so the client still reaches the server and the failure
  // comes from the certificate check.
  curl_easy_setopt(easy.handle, CURLOPT_CAINFO, nullptr);  // back to the system's store
  const auto reply = easy.get("https://service.test/echo");
  EXPECT_EQ(reply.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(reply.code);
}

}  // namespace
