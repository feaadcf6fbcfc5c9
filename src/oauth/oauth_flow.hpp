#pragma once

#include <memory>
#include <mutex>

#include "base/cancel.hpp"

namespace velmo::oauth {

// The sign-in in progress, so that `oauth_cancel` can stop it.
struct OAuthFlow {
  std::mutex mutex;
  std::shared_ptr<CancelSignal> cancel;  // null: no sign-in pending
};

}  // namespace velmo::oauth
