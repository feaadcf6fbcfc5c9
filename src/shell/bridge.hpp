#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "shell/channel_crypto.hpp"
#include "shell/dispatcher.hpp"
#include "shell/permissions.hpp"

namespace velmo::shell {

// How a call came: posted as text to the script message handler, or as the raw body of the
// isolation frame's POST to its own scheme, which large calls take.
enum class CallCarrier { Text, Bytes };

// The Origin the isolation frame's POST carries: the frame is sandboxed, so its origin is opaque.
inline constexpr std::string_view kFrameRequestOrigin = "null";

// One message that reached the native side over the command channel.
struct BridgeCall {
  std::string web_view_label;
  std::string page_uri;  // the view's current page: the call's origin
  // As the isolation frame sealed it. Text: "<nonce>.<sealed call>", both base64; Bytes: the
  // nonce's 12 bytes, then the sealed call.
  std::string body;
  CallCarrier carrier = CallCarrier::Text;
  std::string request_origin;  // Bytes: the POST's Origin header, which must be kFrameRequestOrigin
};

// Settles the caller's promise, once; any thread.
class BridgeReply {
 public:
  virtual ~BridgeReply() = default;
  virtual void resolve_json(std::string json_text) = 0;
  virtual void reject(std::string error) = 0;
};

// Where a call that passed every gate goes: the dispatcher, unless a test looks at the gates alone.
using Dispatch = std::function<bool(Invocation, CommandEnv&)>;

// The gates every call passes before the dispatcher: the seal of the isolation frame, the
// permission check (window label and page origin), then the event subscription or a command.
class Bridge {
 public:
  // `last_epoch` tells the newest epoch handed to an isolation frame page (see ChannelNonce).
  Bridge(std::span<const unsigned char> channel_key, std::string local_origin, LastEpoch last_epoch,
         Dispatch dispatch = &invoke_handler);

  // Main thread. Answers through `reply`, now or later.
  void handle(CommandEnv& env, BridgeCall call, std::shared_ptr<BridgeReply> reply);

 private:
  ChannelOpener m_opener;
  PermissionAuthority m_authority;
  std::string m_local_origin;  // "velmo://localhost"
  Dispatch m_dispatch;
  std::atomic<std::uint64_t> m_next_listener{1};
};

}  // namespace velmo::shell
