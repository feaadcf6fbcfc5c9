#pragma once

#include <webkit2/webkit2.h>

#include "framework/channel.hpp"
#include "framework/gobject_ptr.hpp"

namespace velmo::framework {

struct ChannelReply::Pending {
  WebKitScriptMessageReply* reply = nullptr;  // one reference, owned
  GObjectPtr<JSCContext> context;             // where the answer's value is made
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();
};

}  // namespace velmo::framework
