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
  const auto envelope = parse_json_strict(call.body);
  const Json* nonce = nullptr;
  const Json* data = nullptr;
  if (envelope && envelope->is_object()) {
    const auto n = envelope->find("nonce");
    const auto d = envelope->find("data");
    if (n != envelope->end() && n->is_string()) nonce = &*n;
    if (d != envelope->end() && d->is_string()) data = &*d;
  }
  std::optional<std::string> plain;
  if (nonce != nullptr && data != nullptr) {
    const auto nonce_bytes = base64_decode(nonce->get_ref<const std::string&>());
    const auto sealed = base64_decode(data->get_ref<const std::string&>());
    if (nonce_bytes && sealed) plain = m_opener.open(*nonce_bytes, *sealed);
  }
  auto message = plain ? parse_json_strict(*plain) : std::nullopt;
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
