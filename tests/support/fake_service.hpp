#pragma once

// The fake mail service: an HTTPS and WebSocket server of our own on 127.0.0.1 with a test CA
// made at start, for every test that needs the service or a web server.
//
//   velmo::testing::FakeService service;             // listening once constructed
//   ClientOptions options;                            // of src/net
//   options.ca_file = service.ca_file();              // the CA that signed the server
//   options.connect_to = {service.connect_to("service.test")};
//   fetch "https://service.test/echo" ...             // or service.url("/echo")
//   service.received();                               // what the server read, in order
//
// Routes answer by path (the target without its query). Lookup order: an answer scripted with
// `script` for the exact path (each used once, first in first out), then a handler given with
// `route` for the exact path, then the built-in routes below, then 404.
//
// Built-in routes:
//   /echo                      200, a JSON object {"method","target","headers":[raw lines],"body"}
//   /status/<code>             that status, with the body "status <code>"
//   /redirect/<code>           that status with "Location: /echo"
//   /bytes/<n>                 n bytes of "x" with a Content-Length
//   /chunked/<n>               n bytes of "x", chunked
//   /until-close/<n>           n bytes of "x" without a length, then the connection closes
//   /lying/<announced>/<sent>  announces one Content-Length, sends <sent> bytes, closes
//   /slow-headers/<ms>         waits before the status line, then answers "ok"
//   /slow-body/<ms>            sends the headers and half of "0123456789", waits, sends the rest
//   /headers                   Set-Cookie in three cases, a value with a byte above 126, a
//                              header given twice (X-Dup: 1, X-Dup: 2)
//   /api/tokens/<variant>      JSON bodies around refresh tokens; "?status=<code>" changes the
//                              status (200 by default). Variants: refreshToken, refresh_token, both,
//                              nested, number, handle (already "rth_"), empty (""), array (not an
//                              object), text (not JSON)
//   /oauth/token               200, {"access_token","expires_in","refresh_token","token_type"}
//   /oauth/revoke              200, empty body
//   /oauth/authorize           GET with redirect_uri and state: 302 to redirect_uri with
//                              "?code=<kAuthorizationCode>&state=<state>"; 400 without redirect_uri
//   /api/auth/mobile-refresh   POST {"refreshToken": t}: a token issued by `issue_refresh_token`
//                              is used up and rotated: 200 {"accessToken","expiresAt",
//                              "refreshToken"}; a used one gives 401 {"code":"refresh_token_reused"},
//                              an unknown one 401 {"code":"invalid_refresh_token"}, a body that is
//                              not such JSON 400 {"code":"bad_request"}
// WebSocket: an upgrade on /ws/echo or /api/realtime/accounts is met as `script_upgrade` says
// (accepted when nothing is queued; an answer scripted with `script` for the path is sent instead
// of any upgrade) and recorded in `received` like any request. Once open, every message is echoed
// with its kind (text or binary); pings are answered by Beast. A text message beginning "fake:"
// is a command to the server instead:
//   fake:close <code> [reason]  a close frame through Beast with that code and reason
//   fake:close-empty            a close frame without a payload
//   fake:raw-close <hex>        a close frame with exactly this payload, written as raw bytes, so
//                               codes that may not go on the wire (1005, 999, ...) and a reason
//                               that is not UTF-8 can be sent
//   fake:cut-close <hex>        the same frame, then TCP closed at once without TLS close_notify,
//                               as many servers and load balancers end a connection
//   fake:raw-reset <hex>        whole frames written as these raw bytes, then TCP reset (RST)
//   fake:raw-split <hex>        the same, one byte at a time
//   fake:raw-fin <hex>          the frames, then TCP closed without TLS close_notify
//   fake:ping                   a ping, then the text "pinged"
//   fake:text <n>               a text of n bytes "x"
//   fake:binary <n>             a binary message of n bytes
//   fake:drop                   the TCP connection closed without a close frame
// Close frames the clients sent are kept for `websocket_closes`, pongs counted in `pongs`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::testing {

// The code /oauth/authorize hands out.
inline constexpr std::string_view kAuthorizationCode = "fake-authorization-code";

// One request as the server read it.
struct Received {
  std::uint64_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  std::string method;
  std::string target;                     // path and query
  std::vector<std::string> header_lines;  // "Name: value", in order, duplicates kept, names as sent
  std::string body;

  // The value of the first header of this name in any case, without the white space around it.
  std::optional<std::string> header(std::string_view lower_name) const;
};

// How the server answers one request. The status line, the headers in the given order (nothing
// added but the framing header: Content-Length or Transfer-Encoding), then the body.
struct Answer {
  enum class Framing {
    ContentLength,  // "Content-Length: <content_length or body size>"
    Chunked,        // "Transfer-Encoding: chunked", chunks of `chunk_bytes` (all at once when 0)
    UntilClose,     // no length; the connection closes after the body
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::ContentLength;
  // A Content-Length other than the body's size: the server sends the body and closes.
  std::optional<std::uint64_t> content_length;
  std::chrono::milliseconds before_headers{0};  // a wait before the status line
  std::chrono::milliseconds between_chunks{0};  // a wait between body pieces
  std::size_t chunk_bytes = 0;                  // body piece size; 0: one piece
  bool drop = false;                            // close the connection without answering
  bool close = false;                           // close the connection after answering

  static Answer json(int status, std::string body);
};

using RouteHandler = std::function<Answer(const Received&)>;

// How the server meets one WebSocket upgrade request.
enum class Upgrade {
  Accept,  // answers 101 and echoes
  Stall,   // reads the request and never answers it; the connection stays open
  Held,    // waits until `release_held_upgrades`, then accepts
};

// A close frame a client sent.
struct WebSocketClose {
  std::uint16_t code = 0;
  std::string reason;
};

struct FakeServiceOptions {
  // Names the certificate holds besides 127.0.0.1 and localhost.
  std::vector<std::string> host_names{"service.test"};
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService();  // stops the server thread; connections still open are cut

  std::uint16_t port() const;
  std::string url(std::string_view path_and_query) const;  // https://127.0.0.1:<port><path>
  std::string connect_to(std::string_view host) const;     // "<host>:443:127.0.0.1:<port>"
  const std::string& ca_file() const;                      // PEM of the test CA
  const std::string& ca_pem() const;
  const std::string& server_spki_hash() const;  // base64 SHA-256 of the server key's SPKI
  // The server's certificate chain and key (PEM), for another server that the same CA vouches for.
  const std::string& server_chain_pem() const;
  const std::string& server_key_pem() const;

  void route(std::string path, RouteHandler handler);
  void script(std::string path, Answer answer);

  // A fresh refresh token that /api/auth/mobile-refresh accepts once.
  std::string issue_refresh_token();

  // The next upgrades, first in first out; with none queued an upgrade is accepted.
  void script_upgrade(Upgrade how);
  void release_held_upgrades();
  std::vector<WebSocketClose> websocket_closes() const;
  std::uint64_t pongs() const;

  std::vector<Received> received() const;
  std::uint64_t connections() const;  // TCP connections accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace velmo::testing
