#include "net/transfer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "base/secret.hpp"

namespace velmo::net {

namespace {

std::size_t header_trampoline(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  try {
    return static_cast<Transfer*>(user)->on_header({data, size * count});
  } catch (...) {
    return 0;  // out of memory: curl ends the transfer with a write error
  }
}

std::size_t body_trampoline(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  try {
    return static_cast<Transfer*>(user)->on_body({data, size * count});
  } catch (...) {
    return 0;
  }
}

std::optional<boost::asio::ip::address> address_of(const sockaddr* address, socklen_t size) {
  if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return boost::asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  return std::nullopt;
}

// Opens the socket curl asks for unless the transfer's check refuses the address.
curl_socket_t open_socket_trampoline(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) noexcept {
  try {
    const auto checked = address_of(&address->addr, address->addrlen);
    if (!checked || !static_cast<const Transfer*>(user)->may_connect_to(*checked)) return CURL_SOCKET_BAD;
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t read_trampoline(char* into, std::size_t size, std::size_t count, void* user) noexcept {
  return static_cast<Transfer*>(user)->on_read(into, size * count);
}

// curl asks to rewind only to send the body again (a retry on a fresh connection after a reused
// one closed, or an authentication round, which we never ask for); refusing makes it fail the
// transfer instead.
int seek_refused(void*, curl_off_t, int) noexcept {
  return CURL_SEEKFUNC_CANTSEEK;
}

Failure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return Failure::CouldNotConnect;
    default:
      return Failure::RequestFailed;
  }
}

// The answer's body only ever grows by appending, so its size is all of it that was ever written:
// the room reserved past it for an announced length holds nothing, and its pages stay untouched.
void wipe_written(std::string& body) noexcept {
  wipe(std::span<char>(body.data(), body.size()));
  body.clear();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {line, {}};
  return {trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

std::string_view failure_text(Failure failure) {
  switch (failure) {
    case Failure::TimedOut:
      return "timed out";
    case Failure::CouldNotConnect:
      return "could not connect";
    case Failure::RequestFailed:
      return "request failed";
    case Failure::TooLarge:
      return "too large";
    case Failure::Cancelled:
      return "cancelled";
  }
  return "request failed";
}

Transfer::Transfer(CurlEasy easy, std::size_t max_body_bytes)
    : m_easy(std::move(easy)), m_max_body_bytes(max_body_bytes) {}

Transfer::~Transfer() {
  m_easy.reset();  // it borrows the request body and the header list
  wipe(m_request_body);
  wipe_written(m_response.body);
  for (auto& line : m_response.header_lines) wipe(line);
}

bool Transfer::bind(CurlList headers, CurlList connect_to, std::optional<std::string> body, bool replayable) {
  m_headers = std::move(headers);
  m_connect_to = std::move(connect_to);
  CURL* h = m_easy.get();
  bool ok = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_trampoline) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, this) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, body_trampoline) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, this) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PRIVATE, this) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, m_headers.get()) == CURLE_OK;
  if (ok && m_connect_to) ok = curl_easy_setopt(h, CURLOPT_CONNECT_TO, m_connect_to.get()) == CURLE_OK;
  if (ok && body) {
    m_request_body = std::move(*body);
    ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request_body.size())) == CURLE_OK;
    if (ok && replayable) {
      ok = curl_easy_setopt(h, CURLOPT_POSTFIELDS, m_request_body.data()) == CURLE_OK;
    } else if (ok) {
      ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_READFUNCTION, read_trampoline) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_READDATA, this) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_refused) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_SEEKDATA, this) == CURLE_OK;
    }
  }
  return ok;
}

bool Transfer::check_addresses(std::function<bool(const boost::asio::ip::address&)> check) {
  m_address_check = std::move(check);
  CURL* h = m_easy.get();
  return curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket_trampoline) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK;
}

void Transfer::ask_before_body(std::function<bool(const Response& head)> wants_body) {
  m_wants_body = std::move(wants_body);
}

void Transfer::set_handler(Handler handler) {
  const std::lock_guard hold(m_mutex);
  m_handler = std::move(handler);
}

std::size_t Transfer::on_header(std::string_view line) {
  const std::size_t taken = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: what came before belonged to an interim (1xx) answer.
    for (auto& old : m_response.header_lines) wipe(old);
    m_response.header_lines.clear();
    m_headers_done = false;
    return taken;
  }
  if (m_headers_done) return taken;  // trailers of a chunked body are not header lines
  if (line.empty()) {
    m_headers_done = true;
    long status = 0;
    curl_off_t announced = -1;
    curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(m_easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    m_response.status = status;
    if (status >= 200 && m_wants_body && !m_wants_body(m_response)) {
      m_head_only = true;  // curl ends the transfer with a write error; the head is the answer
      return 0;
    }
    if (status >= 200 && announced >= 0 && !m_no_body) {
      if (static_cast<std::uint64_t>(announced) > m_max_body_bytes) {
        m_too_large = true;  // refused before a byte of the body is read
        return 0;
      }
      // One buffer for the whole body, no copies as it grows. A server that announces more than it
      // sends costs address space only: the pages it never fills are never touched.
      m_response.body.reserve(static_cast<std::size_t>(announced));
    }
    return taken;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !m_response.header_lines.empty()) {
    // Joined in a new buffer, so the one it outgrows is wiped rather than freed as it stands.
    auto& previous = m_response.header_lines.back();
    const auto more = trim(line);
    std::string joined;
    joined.reserve(previous.size() + 1 + more.size());
    joined.append(previous).append(1, ' ').append(more);
    wipe(previous);
    previous = std::move(joined);
    return taken;
  }
  m_response.header_lines.emplace_back(line);
  return taken;
}

std::size_t Transfer::on_body(std::string_view data) {
  std::string& body = m_response.body;
  if (data.size() > m_max_body_bytes - body.size()) {
    m_too_large = true;
    return 0;  // curl stops the transfer with a write error
  }
  if (data.size() > body.capacity() - body.size()) {
    // Grown by hand, so that the outgrown buffer is wiped before it goes back to the heap.
    std::string grown;
    grown.reserve(std::min(m_max_body_bytes, std::max(body.size() + data.size(), 2 * body.capacity())));
    grown.append(body);
    wipe_written(body);
    body = std::move(grown);
  }
  body.append(data);
  return data.size();
}

std::size_t Transfer::on_read(char* into, std::size_t room) {
  const std::size_t count = std::min(room, m_request_body.size() - m_request_sent);
  std::memcpy(into, m_request_body.data() + m_request_sent, count);
  m_request_sent += count;
  return count;
}

void Transfer::finished(CURLcode code) {
  if (m_head_only) {
    finish(std::move(m_response));
    return;
  }
  if (m_too_large) {
    finish(fetch_error(Failure::TooLarge));
    return;
  }
  if (code != CURLE_OK) {
    finish(fetch_error(classify(code)));
    return;
  }
  curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &m_response.status);
  finish(std::move(m_response));
}

bool Transfer::fail(FetchError error) {
  return finish(std::move(error));
}

bool Transfer::finish(FetchResult result) {
  bool expected = false;
  if (!m_complete.compare_exchange_strong(expected, true)) return false;
  Handler handler;
  {
    const std::lock_guard hold(m_mutex);
    handler = std::move(m_handler);
  }
  if (handler) std::move(handler)(std::move(result));  // the handler moves itself to its executor
  return true;
}

}  // namespace velmo::net
