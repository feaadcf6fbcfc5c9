#include "shell/bridge.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include "base/encoding.hpp"
#include "shell/call_text.hpp"

namespace velmo::shell {
namespace {

// A call this large leaves megabytes of freed heap behind (its text, the opened and parsed copies)
// that the allocator keeps unless asked to give them back.
constexpr std::size_t kTrimAfterBytes = 256 * 1024;

// The dispatcher's answers, handed on to the caller. Given `trim_on`, it asks the allocator to
// return free memory once the call is over: the responder goes with the invocation, and the trim
// runs on the main thread after that (and after the answer's delivery, queued before it).
class ReplyResponder final : public Responder {
 public:
  explicit ReplyResponder(std::shared_ptr<BridgeReply> reply,
                          std::unique_ptr<framework::MainThreadExecutor> trim_on = nullptr)
      : m_reply(std::move(reply)), m_trim_on(std::move(trim_on)) {}
  ~ReplyResponder() override {
    if (m_trim_on == nullptr) return;
    try {
      boost::asio::post(*m_trim_on, [] { ::malloc_trim(0); });
    } catch (...) {  // only a hint to the allocator
    }
  }
  void resolve(std::string json_text) override { m_reply->resolve_json(std::move(json_text)); }
  void reject(Json error) override {
    m_reply->reject(error.is_string() ? error.get<std::string>() : to_compact_json(error));
  }

 private:
  std::shared_ptr<BridgeReply> m_reply;
  // Its own copy of the executor: the responder may outlive the command environment.
  std::unique_ptr<framework::MainThreadExecutor> m_trim_on;
};

// The origin part of a URI: its scheme, "://" and host, up to the path.
std::string_view origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path = uri.find_first_of("/?#", scheme_end + 3);
  return uri.substr(0, path);
}

// The call the isolation frame sealed, parsed; nothing when it is not one. The plaintext may hold
// tokens and passphrases: it is wiped as soon as it is parsed, and no copy of it is made.
std::optional<Json> open_call(ChannelOpener& opener, std::string_view body) {
  const auto dot = body.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto nonce = base64_decode(body.substr(0, dot));
  const auto sealed = base64_decode(body.substr(dot + 1));
  if (!nonce || !sealed) return std::nullopt;
  const auto plain = opener.open(*nonce, *sealed);
  if (!plain) return std::nullopt;
  // No depth bound here: the parser and the value's destructor are iterative, and the argument
  // decoder refuses deep arguments with an error the caller can read. Nothing but what our frame
  // sealed opens above, and JSON.stringify repeats no key.
  return parse_call_text({reinterpret_cast<const char*>(plain->data()), plain->size()});
}

}  // namespace

Bridge::Bridge(std::span<const unsigned char> channel_key, std::string local_origin, LastEpoch last_epoch,
               Dispatch dispatch)
    : m_opener(channel_key, last_epoch),
      m_authority(resolve_authority()),
      m_local_origin(std::move(local_origin)),
      m_dispatch(std::move(dispatch)) {}

void Bridge::handle(CommandEnv& env, BridgeCall call, std::shared_ptr<BridgeReply> reply) {
  // Only what the isolation frame sealed with this start's key is a call at all.
  std::optional<Json> message = open_call(m_opener, call.body);
  const auto cmd = message && message->is_object() ? message->find("cmd") : Json::iterator{};
  if (!message || !message->is_object() || cmd == message->end() || !cmd->is_string()) {
    reply->reject("refused: the call did not come through the isolation frame");
    return;
  }

  std::string command = std::move(cmd->get_ref<std::string&>());
  const bool local = origin_of(call.page_uri) == m_local_origin;
  if (auto refusal = m_authority.check(command, call.web_view_label, local); !refusal.empty()) {
    reply->reject(std::move(refusal));
    return;
  }

  // Events are delivered to the page's own listeners; a subscription only needs an id.
  if (command == kEventListen) {
    reply->resolve_json(std::to_string(m_next_listener.fetch_add(1)));
    return;
  }
  if (command == kEventUnlisten) {
    reply->resolve_json("null");
    return;
  }

  // Moved, never copied or walked: the arguments may be deep and may hold secrets.
  const auto found = message->find("payload");
  Json payload = found != message->end() ? std::move(*found) : Json::object();
  auto trim_on = call.body.size() >= kTrimAfterBytes
                     ? std::make_unique<framework::MainThreadExecutor>(env.app.main_thread())
                     : nullptr;
  Invocation invocation{command, std::move(payload), std::make_shared<ReplyResponder>(reply, std::move(trim_on))};
  if (!m_dispatch(std::move(invocation), env)) reply->reject("Command " + command + " not found");
}

}  // namespace velmo::shell
