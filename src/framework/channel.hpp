#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "desktop_core/main_thread.hpp"
#include "framework/channel_message.hpp"

namespace velmo::framework {

// The name of the script message handler pages post to (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kChannelName = "velmo";

// The most bytes a call may carry as the isolation frame sealed it (ciphertext and tag): room
// for the largest argument a command takes, a 64 MiB body in base64, with its call around it.
inline constexpr std::size_t kMaxChannelCallBytes = 96u << 20;
// The same bound for a call posted as text, both parts in base64 with a separator.
inline constexpr std::size_t kMaxChannelTextBytes = (kMaxChannelCallBytes + 2) / 3 * 4 + 8;

// Where the isolation frame posts a call as bytes, on its own scheme.
inline constexpr std::string_view kIsolationCallPath = "/call";

// Settles the page's promise of one message, once. May be moved to and finished on any thread;
// the page is answered on the main thread. Dropped unfinished, it rejects with "no answer".
// Finished off the main thread after the loop has ended, the answer is dropped and the WebKit
// reply leaked, as the main-thread rule says.
class ChannelReply {
 public:
  struct Pending;  // the WebKit reply or scheme request, owned; released only on the main thread
  ChannelReply(std::unique_ptr<Pending> pending, MainThreadExecutor main);
  ChannelReply(ChannelReply&&) noexcept;
  ChannelReply& operator=(ChannelReply&&) noexcept;
  ~ChannelReply();

  // Resolves the promise with `value`.
  void resolve(const Json& value);
  // Resolves the promise with the value of a JSON text the caller has already written.
  void resolve_json(std::string json_text);
  // Rejects the promise with an Error whose message is `error`.
  void reject(std::string_view error);
  bool finished() const { return m_pending == nullptr; }

 private:
  enum class Outcome { Value, Error };
  void finish(Outcome outcome, std::string text) noexcept;

  std::unique_ptr<Pending> m_pending;
  MainThreadExecutor m_main;
};

// Receives every channel message; runs on the main thread and must not block.
using InvokeHandler = std::function<void(ChannelMessage, ChannelReply)>;

// The page-side script, run at document start in the top frame of application pages. It defines
// window.__VELMO__ with invoke(text) → promise, listen(name, callback) → unlisten function, and
// dispatch(name, payload), which the native side calls to deliver an event.
std::string_view bootstrap_script();

// The page-side script when calls go through the isolation frame at `frame_origin`
// ("isolation-…://localhost"): window.__VELMO__ with invoke(cmd, args) → promise, listen(name,
// callback) → promise of an unlisten function, and dispatch(name, payload). At DOMContentLoaded it
// adds the style element `frame_style` and the hidden, sandboxed frame with id `frame_id`.
std::string isolation_bootstrap_script(std::string_view frame_origin, std::string_view frame_style,
                                       std::string_view frame_id);

// The script, for isolation frames only, that offers the channel key once:
// window.__VELMO_CHANNEL_KEY__() → promise of a non-extractable AES-GCM CryptoKey.
std::string channel_key_script(std::span<const unsigned char> key);

// The script that hands the event `name` with the JSON text `payload` to the page's dispatcher.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace velmo::framework
