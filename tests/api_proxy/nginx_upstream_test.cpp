// The API proxy through the real dispatcher against a server we did not write: Debian's nginx,
// started as a child process with a configuration of its own in a temporary folder, serving over
// TLS (with the fake service's test CA) a static file and, as a reverse proxy in front of the fake
// service, a chunked answer and a posted body, all on one kept-alive connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_proxy/api_proxy.hpp"
#include "base/encoding.hpp"
#include "net/engine.hpp"
#include "support/command_env.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn, so nginx starts with
// the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using velmo::Json;
using velmo::testing::Answer;

// Looks in fixed places, as sbin folders are often missing from an ordinary user's PATH. An empty
// path means not found, and SetUp then skips the test.
std::filesystem::path nginx_program() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

// A loopback port nothing listens on at the moment of asking.
std::uint16_t free_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays 0, which makes bind choose an unused one; getsockname then writes the choice
  // into this same struct, in network byte order.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// Opens a TCP connection and closes it at once, without a TLS handshake or a request, so a probe
// adds no line to the access log that the test counts.
bool accepts(std::uint16_t port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return connected;
}

// A file that can't be opened reads as empty text, so the logs may be asked for before nginx has
// created them.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// nginx in the foreground, one process (no workers, so no change of user when run as root), every
// path it writes inside `folder`. Access log lines: "<connection> <request on it> <method> <uri> <status>".
class Nginx {
 public:
  // The port is picked in the initializer list because the configuration written below already
  // names it. All files must be in place before the spawn at the end, as nginx reads them when it
  // starts.
  Nginx(const std::filesystem::path& program, const std::filesystem::path& folder,
        const velmo::testing::FakeService& upstream)
      : m_folder(folder), m_port(free_port()) {
    const std::string dir = folder.string();
    // Creates `folder` itself along the way. nginx appends the whole request path to its root, so
    // /api/static/session.json is looked up as www/api/static/session.json.
    std::filesystem::create_directories(folder / "www" / "api" / "static");
    // Each temporary stream closes at the end of its statement, so the files are complete on disk
    // before nginx runs. With the fake service's own certificate and key, nginx passes for
    // service.test with a client that trusts that service's CA.
    std::ofstream(folder / "server.pem") << upstream.server_chain_pem();
    std::ofstream(folder / "server.key") << upstream.server_key_pem();
    // "daemon off" keeps nginx in the spawned process, so m_pid stays the one to wait for and to
    // stop. The longer prefix /api/static/ wins over /api/, which relays everything else with its
    // path unchanged. Version 1.1 lets the upstream answer in chunks, and without buffering nginx
    // passes them on as they come.
    std::ofstream(folder / "nginx.conf") << "daemon off;\n"
                                         << "master_process off;\n"
                                         << "pid " << dir << "/nginx.pid;\n"
                                         << "error_log " << dir << "/error.log warn;\n"
                                         << "events { worker_connections 64; }\n"
                                         << "http {\n"
                                         << "  log_format requests '$connection $connection_requests "
                                            "$request_method $request_uri $status';\n"
                                         << "  access_log " << dir << "/access.log requests;\n"
                                         << "  client_body_temp_path " << dir << "/client_body;\n"
                                         << "  proxy_temp_path " << dir << "/proxy;\n"
                                         << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
                                         << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
                                         << "  scgi_temp_path " << dir << "/scgi;\n"
                                         << "  server {\n"
                                         << "    listen 127.0.0.1:" << m_port << " ssl;\n"
                                         << "    server_name service.test;\n"
                                         << "    ssl_certificate " << dir << "/server.pem;\n"
                                         << "    ssl_certificate_key " << dir << "/server.key;\n"
                                         << "    location /api/static/ {\n"
                                         << "      root " << dir << "/www;\n"
                                         << "      default_type application/json;\n"
                                         << "    }\n"
                                         << "    location /api/ {\n"
                                         << "      proxy_pass https://127.0.0.1:" << upstream.port() << ";\n"
                                         << "      proxy_http_version 1.1;\n"
                                         << "      proxy_buffering off;\n"
                                         << "      proxy_set_header Host service.test;\n"
                                         << "    }\n"
                                         << "  }\n"
                                         << "}\n";
    // The -e option sets the error log before the configuration is read, so a mistake in the
    // configuration also ends up in the file that ready() reports.
    std::vector<std::string> args{program.string(), "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
    // Holds pointers into the strings of `args`, which must therefore stay unchanged until the
    // spawn; the null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid unset on failure, so -1 is stored
    // to mark that there is no process.
    if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
  }
  ~Nginx() {
    // Besides having nothing to stop, kill would treat 0 as the caller's process group and -1 as
    // every process it may signal.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  // Waits until it listens; false (with its error log in `why`) when it ended or took too long.
  bool ready(std::string& why) {
    // About five seconds at most: 200 rounds of 25 ms. After a failed spawn m_pid is -1 and the
    // loop is not entered.
    for (int i = 0; i < 200 && m_pid > 0; ++i) {
      if (accepts(m_port)) return true;
      int status = 0;
      // With WNOHANG the call returns 0 while nginx runs and its pid once it has ended. That also
      // reaps it, so m_pid is cleared: the system may give the number to another process, which
      // the destructor must not signal.
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    why = read_text(m_folder / "error.log");
    return false;
  }
  std::uint16_t port() const { return m_port; }
  // Reads the whole file anew at each call, so a caller can poll it for lines still to come.
  std::vector<std::string> access_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(m_folder / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path m_folder;
  std::uint16_t m_port;
  pid_t m_pid = -1;
};

// The argument of an "api_fetch" call: headers as name and value pairs, the body in base64, or
// null when there is none. An empty body is not null but an empty string.
Json request(std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
  return {{"id", ""},
          {"method", std::move(method)},
          {"url", "https://service.test" + path},
          {"headers", Json::array({Json::array({"Accept", "application/json"})})},
          {"body", body ? Json(velmo::base64_encode(*body)) : Json(nullptr)}};
}

// The value of the first header with exactly this name, case included. "(none)" tells an absent
// header from an empty one.
std::string header(const Json& response, std::string_view name) {
  for (const auto& pair : response["headers"])
    if (pair[0] == name) return pair[1];
  return "(none)";
}

// Sends each request the whole way: the "api_fetch" command, the proxy, the HTTP client, nginx
// over TLS and, outside /api/static/, on to the fake service.
class NginxUpstream : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto program = nginx_program();
    if (program.empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    nginx.emplace(program, folder / "nginx", service);
    std::string why;
    // A fatal failure in SetUp, like the skip above, keeps the test body from running, so the body
    // can rely on a listening nginx.
    ASSERT_TRUE(nginx->ready(why)) << "nginx did not start: " << why;

    auto options = velmo::api_proxy::api_client_options("0.1.0");
    options.ca_file = service.ca_file();
    // Host and port as requested, then the host and port to use instead: what is meant for
    // service.test:443 goes to nginx on the loopback interface, while the URL keeps the name its
    // certificate is checked against.
    options.connect_to = {"service.test:443:127.0.0.1:" + std::to_string(nginx->port())};
    options.proxy = velmo::net::ProxyPolicy::None;
    options.connect_timeout = 5s;
    options.total_timeout = 20s;
    proxy = std::make_shared<velmo::api_proxy::ApiProxy>(std::make_shared<velmo::net::Client>(engine, options),
                                                         "https://service.test");
    t.context.service_origin = "https://service.test";
    // Registered for the command to find; the fixture keeps its own pointer so that the test can
    // count the handles.
    t.states.manage(proxy);
  }
  Json fetch(Json call) {
    const std::string answer = t.call("api_fetch", {{"request", std::move(call)}});
    EXPECT_TRUE(answer.starts_with("ok:")) << answer.substr(0, 300);
    return answer.starts_with("ok:") ? Json::parse(answer.substr(3)) : Json(nullptr);
  }
  // The fallback text is not JSON, so a body that fails to decode makes the parse in the test
  // throw.
  static std::string body_of(const Json& response) {
    return velmo::base64_decode(response["body"].get<std::string>()).value_or("not base64");
  }

  // Members are destroyed in reverse order, so nginx is stopped while its folder and the service
  // it relays to still exist.
  velmo::testing::FakeService service;
  velmo::testing::TempDir folder;
  std::optional<Nginx> nginx;
  velmo::testing::TestCommandEnv t;
  velmo::net::Engine engine{t.runtime.io()};  // after the runtime in `t`: stops before it
  std::shared_ptr<velmo::api_proxy::ApiProxy> proxy;
};

TEST_F(NginxUpstream, StaticChunkedAndPostedOnOneKeptConnection) {
  // Written once nginx is already running; it opens the file when the request comes.
  std::ofstream(folder / "nginx" / "www" / "api" / "static" / "session.json")
      << R"({"refreshToken":"rt-static","user":"u1"})";
  service.route("/api/stream", [](const velmo::testing::Received&) {
    Answer answer = Answer::json(
        200, R"({"accessToken":"at","refresh_token":"rt-chunked","pad":")" + std::string(40'000, 'p') + "\"}");
    // A little over 40,000 bytes in pieces of 4096 makes ten chunks, the last one short, so the
    // answer can't arrive as a single piece.
    answer.framing = Answer::Framing::Chunked;
    answer.chunk_bytes = 4096;
    return answer;
  });
  service.route("/api/echo", [](const velmo::testing::Received& received) {
    return Answer::json(200, Json{{"method", received.method}, {"body", received.body}}.dump());
  });

  // A file nginx serves itself, with its length: the token is swapped, the length dropped.
  const Json file = fetch(request("GET", "/api/static/session.json"));
  EXPECT_EQ(file["status"], 200);
  EXPECT_TRUE(header(file, "server").starts_with("nginx")) << header(file, "server");
  // The handle is longer than the nine characters of "rt-static", so the length nginx sent no
  // longer fits the body.
  EXPECT_EQ(header(file, "content-length"), "(none)");
  const Json file_body = Json::parse(body_of(file));
  EXPECT_TRUE(file_body["refreshToken"].get<std::string>().starts_with("rth_"));
  EXPECT_EQ(file_body["user"], "u1");

  // Relayed as it arrives: nginx frames it in chunks of its own.
  const Json streamed = fetch(request("get", "/api/stream"));
  EXPECT_EQ(streamed["status"], 200);
  EXPECT_EQ(header(streamed, "transfer-encoding"), "chunked");
  const Json streamed_body = Json::parse(body_of(streamed));
  EXPECT_TRUE(streamed_body["refresh_token"].get<std::string>().starts_with("rth_"));
  EXPECT_EQ(streamed_body["pad"].get<std::string>().size(), 40'000u);
  // One handle for each of the two answers, whichever spelling the member has; the access token
  // beside the second gets none.
  EXPECT_EQ(proxy->refresh_handles.size(), 2u);

  // A POST goes out through the read callback that cannot rewind; nginx passes its body on whole.
  const std::string posted(100'000, 'b');
  const Json echoed = fetch(request("POST", "/api/echo", posted));
  EXPECT_EQ(Json::parse(body_of(echoed)), Json({{"method", "POST"}, {"body", posted}}));

  // nginx writes a line once it has answered; the last may trail the answer a little.
  std::vector<std::string> lines;
  // Polls for about a second at most. The assignment inside the condition leaves the last reading
  // in `lines` for the checks below.
  for (int i = 0; i < 100 && (lines = nginx->access_lines()).size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lines.size(), 3u);
  // Taken from the log rather than assumed, since the probes in ready() use up connection numbers
  // too. The same number with the request counter going 1, 2, 3 shows that the connection was
  // kept.
  const std::string connection = lines[0].substr(0, lines[0].find(' '));
  EXPECT_EQ(lines[0], connection + " 1 GET /api/static/session.json 200");
  // The call said "get", so this line also shows that the method goes out in upper case.
  EXPECT_EQ(lines[1], connection + " 2 GET /api/stream 200");
  EXPECT_EQ(lines[2], connection + " 3 POST /api/echo 200");
}

}  // namespace
