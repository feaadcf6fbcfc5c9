#pragma once

// One call as it reaches the native side over the command channel: plain data, free of GTK, so
// that the command bridge above the framework takes it as it is.

#include <string>
#include <string_view>

namespace velmo::framework {

// The Origin of the isolation frame's requests: the frame is sandboxed, so its origin is opaque.
inline constexpr std::string_view kIsolationRequestOrigin = "null";

// How a message reached the native side.
enum class ChannelCarrier {
  Text,   // a text posted to the script message handler
  Bytes,  // the raw body of a POST by the isolation frame to its own scheme, at kIsolationCallPath,
          // whose query names the call's nonce: "?nonce=<base64>&size=<bytes of the body>"
};

// The longest nonce text the framework takes from a call's URI; the bridge decodes it.
inline constexpr std::size_t kMaxChannelNonceText = 64;

// One message a page sent over the command channel.
struct ChannelMessage {
  std::string web_view_label;
  std::string page_uri;  // the view's current URI when the message arrived: where the call came from
  std::string body;      // what the page posted, unchecked; within the bound of its carrier
  ChannelCarrier carrier = ChannelCarrier::Text;
  std::string request_origin;  // Bytes: the POST's Origin header ("" when it had none)
  std::string nonce;           // Bytes: the nonce text the URI named, unchecked ("" when it named none)
};

}  // namespace velmo::framework
