#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "framework/channel_message.hpp"
#include "shell/channel_crypto.hpp"
#include "shell/dispatcher.hpp"
#include "shell/permissions.hpp"

namespace velmo::shell {

// Where a call that passed every gate goes: the dispatcher, unless a test looks at the gates alone.
using Dispatch = std::function<bool(Invocation, CommandEnv&)>;

// The gates every call passes before the dispatcher: the seal of the isolation frame, the
// permission check (window label and page origin), then the event subscription or a command.
class Bridge {
 public:
  // `last_epoch` tells the newest epoch handed to an isolation frame page (see ChannelNonce).
  Bridge(std::span<const unsigned char> channel_key, std::string local_origin, LastEpoch last_epoch,
         Dispatch dispatch = &invoke_handler);

  // Main thread. Answers through `responder`, once, now or later.
  void handle(CommandEnv& env, framework::ChannelMessage call, std::shared_ptr<Responder> responder);

 private:
  ChannelOpener m_opener;
  PermissionAuthority m_authority;
  std::string m_local_origin;  // "velmo://localhost"
  Dispatch m_dispatch;
  std::atomic<std::uint64_t> m_next_listener{1};
};

}  // namespace velmo::shell
