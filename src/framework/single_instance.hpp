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

#include "base/result.hpp"

namespace velmo::framework {

// What a later start hands to the running instance.
struct InstanceMessage {
  std::vector<std::string> args;  // the program path first
  std::string working_folder;
  bool operator==(const InstanceMessage&) const = default;
};

inline constexpr std::string_view kInstanceSocketName = "instance.sock";
inline constexpr std::size_t kMaxInstanceMessage = 1 << 20;  // bytes of the JSON body

// The frame on the socket: the body's length as 4 bytes, most significant first, then the body,
// {"args":[…],"cwd":"…"}. Texts that are not UTF-8 are carried with replacement characters.
std::string encode_instance_message(const InstanceMessage& message);
// The body of a frame (without its length). Nothing for anything but the form above.
std::optional<InstanceMessage> decode_instance_body(std::string_view body);

// This process's arguments, read from /proc/self/cmdline; empty when that cannot be read.
std::vector<std::string> process_arguments();

// The running instance's end: accepts later starts on its own thread. A peer of another user is
// refused and closed; a frame that is too long, short or malformed is dropped.
class InstanceListener {
 public:
  using Callback = std::function<void(InstanceMessage)>;  // runs on the listener's thread
  ~InstanceListener();  // stops the thread and removes the socket file
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  friend struct InstanceClaimer;
  InstanceListener(int socket, std::filesystem::path path, Callback callback);
  void serve() noexcept;
  void handle(int connection);

  int m_socket;                 // listening socket, owned
  int m_wake;                   // eventfd that ends the thread, owned
  std::filesystem::path m_path;
  Callback m_callback;
  std::thread m_thread;         // last: started once every member above is set
};

enum class InstanceRole { First, HandedOver };

struct InstanceClaim {
  InstanceRole role = InstanceRole::First;
  std::unique_ptr<InstanceListener> listener;  // set when this process is the first
};

// Hands `mine` to the instance listening in `folder` and waits for its receipt (HandedOver), or,
// when nobody listens there, takes the place and listens (First). A socket file left by a process
// that is gone is replaced. `folder` is created private (0700) when missing.
Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, const InstanceMessage& mine,
                                     InstanceListener::Callback on_later_start);

}  // namespace velmo::framework
