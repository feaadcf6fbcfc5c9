#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// A bare TCP client of the loopback listener, to play the browser (or a hostile local program).
namespace velmo::testing {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{20, 0};  // a test that hangs fails instead
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;
  ~LoopbackClient() { ::close(m_fd); }

  bool connected() const { return m_connected; }
  // False when the peer has already gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Everything until the peer closes (or resets) the connection.
  std::string read_all() {
    std::string out;
    char chunk[4096];
    for (ssize_t got; (got = ::recv(m_fd, chunk, sizeof chunk, 0)) > 0;)
      out.append(chunk, static_cast<std::size_t>(got));
    return out;
  }
  std::string request(std::string_view bytes) {
    send(bytes);
    return read_all();
  }

 private:
  int m_fd;
  bool m_connected = false;
};

// The port of "http://127.0.0.1:<port>/oauth/callback" within a URL's redirect_uri, 0 if none.
inline std::uint16_t redirect_port(std::string_view url) {
  constexpr std::string_view kMarker = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  const auto at = url.find(kMarker);
  if (at == std::string_view::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(std::string(url.substr(at + kMarker.size()))));
}

inline std::string callback_get(std::string_view query) {
  return "GET /oauth/callback?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace velmo::testing
