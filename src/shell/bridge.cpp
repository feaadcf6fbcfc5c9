#include "shell/bridge.hpp"

#include <malloc.h>
#include <sodium.h>

#include <boost/asio/post.hpp>

#include "base/encoding.hpp"
#include "shell/call_text.hpp"

namespace velmo::shell {
namespace {

// A call this large leaves megabytes of freed heap behind (its text, the opened and parsed copies)
// that the allocator keeps unless asked to give them back.
constexpr std::size_t kTrimAfterBytes = 256 * 1024;

constexpr std::string_view kNotThroughFrame = "refused: the call did not come through the isolation frame";

// Hands the dispatcher's answers on, then asks the allocator to return free memory once the call
// is over: it goes with the invocation, and the trim runs on the main thread after that (and after
// the answer's delivery, queued before it).
class TrimAfterCall final : public Responder {
 public:
  TrimAfterCall(std::shared_ptr<Responder> responder, framework::MainThreadExecutor trim_on)
      : m_responder(std::move(responder)), m_trim_on(std::move(trim_on)) {}
  ~TrimAfterCall() override {
    try {
      boost::asio::post(m_trim_on, [] { ::malloc_trim(0); });
    } catch (...) {  // only a hint to the allocator
    }
  }
  void resolve(std::string json_text) override { m_responder->resolve(std::move(json_text)); }
  void reject(Json error) override { m_responder->reject(std::move(error)); }

 private:
  std::shared_ptr<Responder> m_responder;
  // Its own copy of the executor: the call may outlive the command environment.
  framework::MainThreadExecutor m_trim_on;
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
// Text: "<nonce>.<sealed call>", both base64; Bytes: the sealed call, opened where it lies, posted
// by the frame alone with its nonce in base64 beside it.
std::optional<CallText> open_call(ChannelOpener& opener, framework::ChannelMessage& call) {
  // No depth bound here: the parser and the value's destructor are iterative, and the argument
  // decoder refuses deep arguments with an error the caller can read.
  const auto parse = [](std::span<const char> plain) { return parse_call_text({plain.data(), plain.size()}); };
  if (call.carrier == framework::ChannelCarrier::Bytes) {
    if (call.request_origin != framework::kIsolationRequestOrigin) return std::nullopt;
    const auto nonce = base64_decode(call.nonce);
    if (!nonce) return std::nullopt;
    std::optional<CallText> parsed;
    if (const auto plain = opener.open_in_place(*nonce, call.body)) parsed = parse(*plain);
    sodium_memzero(call.body.data(), call.body.size());
    return parsed;
  }
  const std::string_view body = call.body;
  const auto dot = body.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto nonce = base64_decode(body.substr(0, dot));
  const auto sealed = base64_decode(body.substr(dot + 1));
  if (!nonce || !sealed) return std::nullopt;
  const auto plain = opener.open(*nonce, *sealed);
  if (!plain) return std::nullopt;
  return parse({reinterpret_cast<const char*>(plain->data()), plain->size()});
}

// The error for an argument that names a member twice, as the argument decoder words its errors;
// nothing when the repeat is outside the arguments, where the frame's JSON.stringify never puts
// one. The name is told only when short: the page chooses names deeper down.
std::optional<std::string> repeated_member_error(const RepeatedMember& repeated, std::string_view command) {
  if (repeated.depth == 0 || repeated.path.front() != "payload") return std::nullopt;
  constexpr std::size_t kMaxNameShown = 64;
  const std::string reason =
      repeated.name.size() <= kMaxNameShown ? "duplicate field `" + repeated.name + "`" : "duplicate field";
  // The argument the repeat lies in; the repeated member itself at the top of the arguments.
  const std::optional<std::string>& key = repeated.depth == 1 ? repeated.name : repeated.path[1];
  if (!key || key->size() > kMaxNameShown)
    return "the arguments of command `" + std::string(command) + "` are not valid JSON: " + reason;
  return "invalid args `" + *key + "` for command `" + std::string(command) + "`: " + reason;
}

}  // namespace

Bridge::Bridge(std::span<const unsigned char> channel_key, std::string local_origin, LastEpoch last_epoch,
               Dispatch dispatch)
    : m_opener(channel_key, last_epoch),
      m_authority(resolve_authority()),
      m_local_origin(std::move(local_origin)),
      m_dispatch(std::move(dispatch)) {}

void Bridge::handle(CommandEnv& env, framework::ChannelMessage call, std::shared_ptr<Responder> responder) {
  // Only what the isolation frame sealed with this start's key is a call at all.
  std::optional<CallText> opened = open_call(m_opener, call);
  Json* message = opened ? &opened->value : nullptr;
  const auto cmd = message && message->is_object() ? message->find("cmd") : Json::iterator{};
  if (!message || !message->is_object() || cmd == message->end() || !cmd->is_string()) {
    responder->reject(std::string(kNotThroughFrame));
    return;
  }
  std::optional<std::string> repeated;
  if (opened->repeated) {
    repeated = repeated_member_error(*opened->repeated, cmd->get_ref<const std::string&>());
    if (!repeated) return responder->reject(std::string(kNotThroughFrame));
  }

  std::string command = std::move(cmd->get_ref<std::string&>());
  const bool local = origin_of(call.page_uri) == m_local_origin;
  if (auto refusal = m_authority.check(command, call.web_view_label, local); !refusal.empty()) {
    responder->reject(std::move(refusal));
    return;
  }

  // A member given twice cannot be decoded: the call ends as an argument error.
  if (repeated) return responder->reject(std::move(*repeated));

  // Events are delivered to the page's own listeners; a subscription only needs an id.
  if (command == kEventListen) {
    responder->resolve(std::to_string(m_next_listener.fetch_add(1)));
    return;
  }
  if (command == kEventUnlisten) {
    responder->resolve("null");
    return;
  }

  // Moved, never copied or walked: the arguments may be deep and may hold secrets.
  const auto found = message->find("payload");
  Json payload = found != message->end() ? std::move(*found) : Json::object();
  std::shared_ptr<Responder> answer = responder;
  if (call.body.size() >= kTrimAfterBytes) answer = std::make_shared<TrimAfterCall>(responder, env.app.main_thread());
  Invocation invocation{command, std::move(payload), std::move(answer)};
  if (!m_dispatch(std::move(invocation), env)) responder->reject("Command " + command + " not found");
}

}  // namespace velmo::shell
