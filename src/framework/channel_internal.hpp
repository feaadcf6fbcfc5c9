#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "base/gobject_ptr.hpp"
#include "framework/channel.hpp"
#include "framework/scheme.hpp"

namespace velmo::framework {

// Either a script message's reply, or the scheme request of a call that came as bytes, answered
// in the response: 200 with the JSON text, or 400 with the error's text.
struct ChannelReply::Pending {
  WebKitScriptMessageReply* reply = nullptr;  // one reference, owned
  GObjectPtr<JSCContext> context;             // where the answer's value is made
  std::optional<SchemeResponder> responder;
  std::string allow_origin;  // the responder's Access-Control-Allow-Origin
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();
};

}  // namespace velmo::framework
