// A request or an answer may carry a token: the engine leaves none of their bytes in the buffers it
// gives back to the heap.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/client.hpp"
#include "net/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/fetch_runner.hpp"
#include "support/wipe_watch.hpp"

namespace {

using namespace std::chrono_literals;
using velmo::net::Client;
using velmo::net::ClientOptions;
using velmo::net::Engine;
using velmo::net::Request;
using velmo::testing::run_fetch;

// A plain HTTP server on loopback that keeps what it reads in a fixed buffer, so that nothing it
// does frees the marker: it reads one request and writes `answer` (built before the watch is
// armed), then closes the connection.
class RawServer {
 public:
  explicit RawServer(std::string answer) : m_answer(std::move(answer)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("raw server");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~RawServer() {
    m_thread.join();
    ::close(m_listener);
  }
  std::uint16_t port() const { return m_port; }

 private:
  void serve() {
    const int peer = ::accept(m_listener, nullptr, nullptr);
    if (peer < 0) return;
    std::array<char, 1 << 16> in{};
    std::size_t got = 0;
    while (got < in.size()) {  // the head, then the body its Content-Length announces
      const ssize_t n = ::read(peer, in.data() + got, in.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      const char* end = static_cast<const char*>(memmem(in.data(), got, "\r\n\r\n", 4));
      const char* length = static_cast<const char*>(memmem(in.data(), got, "Content-Length: ", 16));
      if (end && length && got >= static_cast<std::size_t>(end + 4 - in.data()) + std::atoi(length + 16)) break;
    }
    std::string_view bytes = m_answer;
    while (!bytes.empty()) {
      const ssize_t n = ::write(peer, bytes.data(), bytes.size());
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(peer);
  }

  std::string m_answer;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::thread m_thread;
};

// The marker never starts a buffer: a moved-from string's first byte is cleared by the move itself
// (libstdc++ hands the outgrown buffer to the source and clears it), which would hide a missing wipe.
constexpr std::string_view kMarker = "wipe-marker-7f3a91c2e5";
const std::string kLead = "lead:";

// A complete chunked answer whose body grows over many pieces, the marker in the first: every
// outgrown buffer held it.
std::string chunked_answer() {
  std::vector<std::string> pieces{kLead + std::string(kMarker) + std::string(100, 'a')};
  for (int i = 0; i < 12; ++i) pieces.push_back(std::string(std::size_t{1000} << (i % 8), 'b'));
  std::string answer = "HTTP/1.1 200 OK\r\nSet-Cookie: session=" + kLead + std::string(kMarker) +
                       "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (const auto& piece : pieces) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    answer.append(size).append(piece).append("\r\n");
  }
  return answer + "0\r\n\r\n";
}

// An answer that announces more than it sends and closes: the transfer fails holding the header
// lines and the body it read, which only its own wipe clears.
std::string cut_off_answer() {
  return "HTTP/1.1 200 OK\r\nSet-Cookie: session=" + kLead + std::string(kMarker) +
         "\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" + kLead + std::string(kMarker) +
         std::string(50000, 'b');
}

// An interim answer before the final one, whose header lines are dropped, and a header line that
// a folded continuation makes grow: both held the marker.
std::string interim_and_folded_answer() {
  const std::string marker = kLead + std::string(kMarker);
  std::string final_answer = chunked_answer();
  final_answer.insert(final_answer.find("\r\n") + 2, "X-Folded: " + marker + "\r\n " + std::string(200, 'c') + "\r\n");
  return "HTTP/1.1 103 Early Hints\r\nLink: </" + marker + ">\r\n\r\n" + final_answer;
}

// The engine's own buffers: the request body and the header values it was handed, the answer's
// header lines and its body as it grows piece by piece, and what a failed transfer still holds.
// curl's internal buffers are its own and not watched here (they are freed with free(), which the
// watch does not see).
TEST(Wipe, TheEngineWipesTheBuffersThatHeldARequestOrAnAnswer) {
  const struct {
    const char* name;
    std::string answer;
    bool completes;
  } cases[] = {{"complete answer", chunked_answer(), true},
               {"answer cut off", cut_off_answer(), false},
               {"interim answer, folded line", interim_and_folded_answer(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answer);
    std::optional<velmo::net::FetchResult> result;
    {
      velmo::runtime::Runtime runtime(1, 1);
      Engine engine(runtime.io());
      ClientOptions options;
      options.user_agent = "test";
      options.protocols = "http";
      options.proxy = velmo::net::ProxyPolicy::None;
      Client client(engine, options);
      Request request{"POST",
                      velmo::testing::url_of("http://127.0.0.1:" + std::to_string(server.port()) + "/"),
                      {{"Authorization", "Bearer " + std::string(kMarker) + std::string(40, 'h')}},
                      kLead + std::string(kMarker) + std::string(200, 'r')};
      velmo::testing::arm_wipe_watch(kMarker);
      result.emplace(run_fetch(client, std::move(request)));
    }  // the engine's thread has let go of the transfer
    EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
    ASSERT_EQ(result->ok(), c.completes);
    if (c.completes) {
      EXPECT_EQ(result->value().body.substr(0, kLead.size() + kMarker.size()), kLead + std::string(kMarker));
    }
  }
}

}  // namespace
