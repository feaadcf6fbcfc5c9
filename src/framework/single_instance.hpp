#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace velmo::framework {

// What a later start hands to the running instance.
struct InstanceMessage {
  std::vector<std::string> args;  // the program path first
  std::string working_folder;
  bool operator==(const InstanceMessage&) const = default;
};

inline constexpr std::string_view kInstanceSocketName = "instance.sock";
// Bytes of the JSON body. The system hands a program at most 6 MiB of arguments and environment
// together, and a deep link taken from them is at most 64 KiB: so every argument list a start can
// get fits when its texts need no escaping, and a link at its longest fits even when every byte of
// it does (6 bytes for 1).
inline constexpr std::size_t kMaxInstanceMessage = 8 << 20;

// The frame on the socket: the body's length as 4 bytes, most significant first, then the body,
// {"args":[…],"cwd":"…"}. Texts that are not UTF-8 are carried with replacement characters.
std::string encode_instance_message(const InstanceMessage& message);
// Leaves out of `message` the arguments (never the first) that would take its body past
// kMaxInstanceMessage, keeping the others in order; answers how many were left out.
std::size_t fit_instance_message(InstanceMessage& message);
// The body of a frame (without its length). Nothing for anything but the form above.
std::optional<InstanceMessage> decode_instance_body(std::string_view body);

// This process's arguments, read from /proc/self/cmdline; empty when that cannot be read.
std::vector<std::string> process_arguments();

// The running instance's end: accepts later starts on its own thread. A peer of another user is
// refused and closed; a frame that is too long, short or malformed is dropped.
class InstanceListener {
 public:
  using Callback = std::function<void(InstanceMessage)>;  // runs on the listener's thread
  ~InstanceListener();                                    // stops the thread and removes the socket file
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  friend struct InstanceClaimer;
  InstanceListener(int socket, std::filesystem::path path, Callback callback);
  void serve() noexcept;
  void handle(int connection);

  Fd m_socket;  // listening socket
  Fd m_wake;    // eventfd that ends the thread
  std::filesystem::path m_path;
  Callback m_callback;
  std::thread m_thread;  // last: started once every member above is set
};

enum class InstanceRole { First, HandedOver };

struct InstanceClaim {
  InstanceRole role = InstanceRole::First;
  std::unique_ptr<InstanceListener> listener;  // set when this process is the first
};

// Hands `mine` to the instance listening in `folder` and waits for its receipt (HandedOver), or,
// when nobody listens there, takes the place and listens (First). Arguments too long to hand over
// are left out, and a line on the standard error stream says how many.
// A socket file left by a process
// that is gone is replaced. `folder` is created private (0700) when missing.
Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, const InstanceMessage& mine,
                                     InstanceListener::Callback on_later_start);

}  // namespace velmo::framework
