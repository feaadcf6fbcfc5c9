#include "shell/bridge.hpp"

#include "base/encoding.hpp"

namespace velmo::shell {
namespace {

// The dispatcher's answers, handed on to the caller.
class ReplyResponder final : public Responder {
 public:
  explicit ReplyResponder(std::shared_ptr<BridgeReply> reply) : m_reply(std::move(reply)) {}
  void resolve(std::string json_text) override { m_reply->resolve_json(std::move(json_text)); }
  void reject(Json error) override {
    m_reply->reject(error.is_string() ? error.get<std::string>() : to_compact_json(error));
  }

 private:
  std::shared_ptr<BridgeReply> m_reply;
};

// The origin part of a URI: its scheme, "://" and host, up to the path.
std::string_view origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path = uri.find_first_of("/?#", scheme_end + 3);
  return uri.substr(0, path);
}

}  // namespace

Bridge::Bridge(std::span<const unsigned char> channel_key, std::string local_origin)
    : m_opener(channel_key), m_authority(resolve_authority()), m_local_origin(std::move(local_origin)) {}

void Bridge::handle(CommandEnv& env, BridgeCall call, std::shared_ptr<BridgeReply> reply) {
  // Only what the isolation frame sealed with this start's key is a call at all.
  std::optional<std::string> plain;
  const std::string_view body = call.body;
  if (const auto dot = body.find('.'); dot != std::string_view::npos) {
    const auto nonce = base64_decode(body.substr(0, dot));
    const auto sealed = base64_decode(body.substr(dot + 1));
    if (nonce && sealed) plain = m_opener.open(*nonce, *sealed);
  }
  // A plain parse: nothing but what our frame sealed opens above, and JSON.stringify repeats no key.
  std::optional<Json> message;
  if (plain) {
    Json parsed = Json::parse(*plain, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) message = std::move(parsed);
  }
  if (!message || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string()) {
    reply->reject("refused: the call did not come through the isolation frame");
    return;
  }

  std::string command = (*message)["cmd"].get<std::string>();
  const bool local = origin_of(call.page_uri) == m_local_origin;
  if (auto refusal = m_authority.check(command, call.web_view_label, local); !refusal.empty()) {
    reply->reject(std::move(refusal));
    return;
  }

  Json payload = message->contains("payload") ? std::move((*message)["payload"]) : Json::object();
  // Events are delivered to the page's own listeners; a subscription only needs an id.
  if (command == kEventListen) {
    reply->resolve_json(std::to_string(m_next_listener.fetch_add(1)));
    return;
  }
  if (command == kEventUnlisten) {
    reply->resolve_json("null");
    return;
  }

  Invocation invocation{command, std::move(payload), std::make_shared<ReplyResponder>(reply)};
  if (!invoke_handler(std::move(invocation), env)) reply->reject("Command " + command + " not found");
}

}  // namespace velmo::shell
