#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "shell/channel_crypto.hpp"
#include "shell/dispatcher.hpp"
#include "shell/permissions.hpp"

namespace velmo::shell {

// One message that reached the native side over the command channel.
struct BridgeCall {
  std::string web_view_label;
  std::string page_uri;  // the view's current page: the call's origin
  std::string body;      // "<nonce>.<sealed call>", both base64, as the isolation frame sealed it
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
