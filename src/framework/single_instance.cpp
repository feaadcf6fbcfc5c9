/*
 * Makes the first start of a program listen on a Unix socket and later starts pass it their
 * arguments and working folder. claim_instance takes a file lock, tries hand_over as a client, and
 * binds the socket itself only when nobody listens. The InstanceListener it then returns accepts
 * connections one at a time on its own thread and runs the callback there. Both ends share one
 * frame: four length bytes, highest first, then a JSON body, answered by a single receipt byte.
 */
#include "framework/single_instance.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/syscall.hpp"

namespace velmo::framework {
namespace {

constexpr int kReadTimeoutMs = 2000;     // a later start writes its frame at once
constexpr int kReceiptTimeoutMs = 5000;  // the running instance answers from its own thread
constexpr char kReceipt = 'k';

// The kernel supplies these credentials, so the peer cannot choose them. Both ends check: the
// client before it sends its arguments, the listener before it reads. A failed query counts as
// another user.
bool peer_is_this_user(int socket) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

// Waits for `fd` to become ready for `events` for at most `timeout_ms`.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  // A signal restarts the wait with the full time-out.
  do rc = ::poll(&p, 1, timeout_ms);
  while (rc < 0 && errno == EINTR);
  // A hang-up or an error also counts as ready; the read that follows reports it.
  return rc > 0;
}

// Reads exactly `size` bytes, each wait bounded by the read time-out.
bool read_exact(int fd, char* into, std::size_t size, int timeout_ms) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return false;
    const auto n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all the bytes came, which is a failure here.
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would end the
    // process. A partial send is continued from where it stopped.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  // The terminating null must fit too: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (text.size() >= sizeof address.sun_path) return Error{"the instance socket path is too long"};
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// NobodyListens is an outcome rather than an error, as it tells the caller to become the listener.
enum class HandOver { Done, NobodyListens };

Result<HandOver> hand_over(const sockaddr_un& address, const InstanceMessage& mine) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return system_error("cannot make a socket", errno);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // ECONNREFUSED means a socket file without a listener behind it, ENOENT no file at all.
    if (errno == ECONNREFUSED || errno == ENOENT) return HandOver::NobodyListens;
    return system_error("cannot reach the running instance", errno);
  }
  if (!peer_is_this_user(socket.get())) return Error{"the instance socket belongs to another user"};
  if (!write_all(socket.get(), encode_instance_message(mine)))
    return system_error("cannot send to the running instance", errno);
  char receipt = 0;
  // The listener closes the connection without a receipt when it refuses a message, so a closed
  // connection, a time-out and a wrong byte all end here.
  if (!read_exact(socket.get(), &receipt, 1, kReceiptTimeoutMs) || receipt != kReceipt)
    return Error{"the running instance did not take the arguments"};
  return HandOver::Done;
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  const auto body = to_compact_json(Json{{"args", message.args}, {"cwd", message.working_folder}});
  // A body of 300 bytes gets the prefix 0, 0, 1, 44, since 300 is 1 * 256 + 44.
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
  return frame + body;
}

// Drops arguments that would push the body past kMaxInstanceMessage and returns how many. The
// first is kept whatever its length, and a shorter one after a dropped one may still fit, so order
// is kept but gaps can arise.
std::size_t fit_instance_message(InstanceMessage& message) {
  // The body is {"args":[…],"cwd":…}: 9 bytes before the arguments, 8 between them and the folder, 1 after.
  std::size_t size = 9 + to_compact_json(Json(message.working_folder)).size() + 8 + 1;
  std::size_t dropped = 0;
  std::vector<std::string> kept;
  kept.reserve(message.args.size());
  for (auto& arg : message.args) {
    // The cost is the length as JSON, with quotes and escapes, plus a comma after the first. For
    // "app" and "x" in folder "/" that is 9 + 3 + 8 + 1 = 21, then 5, then 4: 30 bytes in all.
    const std::size_t cost = to_compact_json(Json(arg)).size() + (kept.empty() ? 0 : 1);
    if (!kept.empty() && size + cost > kMaxInstanceMessage) {
      ++dropped;
      continue;
    }
    size += cost;
    kept.push_back(std::move(arg));
  }
  message.args = std::move(kept);
  return dropped;
}

std::optional<InstanceMessage> decode_instance_body(std::string_view body) {
  if (body.size() > kMaxInstanceMessage) return std::nullopt;
  const auto root = parse_json_record(body);
  // Exactly the two known members are accepted, and one argument that is not a string refuses the
  // whole message.
  if (!root || !root->is_object() || root->size() != 2) return std::nullopt;
  const auto args = root->find("args");
  const auto cwd = root->find("cwd");
  if (args == root->end() || !args->is_array() || cwd == root->end() || !cwd->is_string()) return std::nullopt;
  InstanceMessage message;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    message.args.push_back(arg.get<std::string>());
  }
  message.working_folder = cwd->get<std::string>();
  return message;
}

// The kernel ends each argument with a null, so an empty one shows as two nulls in a row and is
// kept: "app", null, null, "x", null gives "app", "" and "x". An unreadable file gives an empty
// list.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < all.size()) {
    const auto end = std::min(all.find('\0', at), all.size());
    args.emplace_back(all, at, end - at);
    at = end + 1;
  }
  return args;
}

struct InstanceClaimer {
  static std::unique_ptr<InstanceListener> make(int socket, std::filesystem::path path,
                                                InstanceListener::Callback callback) {
    return std::unique_ptr<InstanceListener>(new InstanceListener(socket, std::move(path), std::move(callback)));
  }
};

// The thread starts inside the initialiser list, so m_thread must be declared after the members
// serve() uses. The listener takes over the raw descriptor.
InstanceListener::InstanceListener(int socket, std::filesystem::path path, Callback callback)
    : m_socket(socket),
      m_wake(::eventfd(0, EFD_CLOEXEC)),
      m_path(std::move(path)),
      m_callback(std::move(callback)),
      m_thread([this] { serve(); }) {}

// The write makes the wake descriptor readable, which ends serve()'s poll. The join waits for a
// callback still running, so the members outlive the thread's use of them.
InstanceListener::~InstanceListener() {
  const std::uint64_t one = 1;
  if (m_wake.valid()) (void)!::write(m_wake.get(), &one, sizeof one);
  if (m_thread.joinable()) m_thread.join();
  ::unlink(m_path.c_str());
}

void InstanceListener::serve() noexcept {
  for (;;) {
    pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
    const int rc = ::poll(fds, m_wake.valid() ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake is looked at before the socket, so a connection already waiting does not delay the
    // shutdown.
    if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd connection(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    // An exception costs only this connection; leaving the noexcept serve() it would end the
    // process.
    try {
      handle(connection.get());
    } catch (...) {
      log_error("single instance: a later start could not be handled");
    }
  }
}

void InstanceListener::handle(int connection) {
  if (!peer_is_this_user(connection)) return;  // closed unread
  char prefix[4];
  if (!read_exact(connection, prefix, sizeof prefix, kReadTimeoutMs)) return;
  // Each char goes through uint8_t first, as a signed char of 0x80 or more would spread its sign
  // over the higher bytes. The prefix 0, 0, 1, 44 gives 256 + 44 = 300.
  const std::uint32_t size = (std::uint32_t(std::uint8_t(prefix[0])) << 24) |
                             (std::uint32_t(std::uint8_t(prefix[1])) << 16) |
                             (std::uint32_t(std::uint8_t(prefix[2])) << 8) | std::uint32_t(std::uint8_t(prefix[3]));
  // Checked before the buffer is made, as four bytes can name almost 4 GiB.
  if (size > kMaxInstanceMessage) return;
  std::string body(size, '\0');
  if (!read_exact(connection, body.data(), body.size(), kReadTimeoutMs)) return;
  auto message = decode_instance_body(body);
  if (!message) return;
  // The receipt follows the hand-over, so a later start that got one knows its arguments arrived.
  m_callback(std::move(*message));
  (void)write_all(connection, std::string_view(&kReceipt, 1));
}

Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, const InstanceMessage& mine,
                                     InstanceListener::Callback on_later_start) {
  // The folder must be ours and closed to others: the socket's mode alone is not honoured everywhere.
  if (auto made = make_private_folder(folder); !made.ok()) return Error{"the instance folder: " + made.error().message};
  const auto path = folder / kInstanceSocketName;
  const auto address = VELMO_TRY(socket_address(path));
  // Claims take turns: without this, two starts could both find no listener and the second would
  // unlink the socket the first had just bound.
  Fd lock(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return system_error("cannot open the instance lock", errno);
  int locked;
  // Waits until an earlier claim is through. The lock is held until this function returns, by
  // which time the socket is listening or the claim has failed.
  do locked = ::flock(lock.get(), LOCK_EX);
  while (locked != 0 && errno == EINTR);
  if (locked != 0) return system_error("cannot take the instance lock", errno);
  // Two rounds: a start racing us may bind between our failed connect and our bind.
  InstanceMessage fitted = mine;
  // Fitted up front because the listener drops an oversized body without a receipt, which would
  // make the whole hand-over fail.
  const std::size_t left_out = fit_instance_message(fitted);
  for (int round = 0; round < 2; ++round) {
    // An error from hand_over returns from here, so the socket file is unlinked only when nobody
    // listens on it.
    if (VELMO_TRY(hand_over(address, fitted)) == HandOver::Done) {
      if (left_out > 0)
        log_error("single instance: ", std::to_string(left_out),
                  " arguments were too long to hand over to the running instance and were left out");
      return InstanceClaim{InstanceRole::HandedOver, nullptr};
    }
    ::unlink(path.c_str());  // nobody listens: the file, if any, is stale
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return system_error("cannot make a socket", errno);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // Someone bound the path after the unlink, so the next round tries to hand over to them.
      if (errno == EADDRINUSE) continue;
      return system_error("cannot bind the instance socket", errno);
    }
    if (::listen(socket.get(), 8) != 0) return system_error("cannot listen on the instance socket", errno);
    // The listener now owns the descriptor. Its thread starts at once, so the callback may run
    // before this function has returned.
    return InstanceClaim{InstanceRole::First, InstanceClaimer::make(socket.release(), path, std::move(on_later_start))};
  }
  // Reached only when bind found the path taken in both rounds.
  return Error{"another start keeps taking the instance socket"};
}

}  // namespace velmo::framework
