/*
 * Carries answers and events from the native side to the page. A ChannelReply turns its outcome
 * into text and finish moves it to the main thread, where deliver answers through whichever
 * carrier the call came by: a scheme response or a WebKit script reply. The rest builds the
 * scripts injected into pages and the isolation frame; both bootstraps install a dispatch
 * function, which the text from event_script calls.
 */
#include "framework/channel.hpp"

#include <webkit2/webkit2.h>

#include "base/encoding.hpp"
#include "base/verify.hpp"
#include "desktop_core/main_thread.hpp"
#include "framework/channel_internal.hpp"

namespace velmo::framework {
namespace {

// postMessage is bound when the script starts, so invoke keeps working if the page later replaces
// the handler's property. Callbacks sit in a Set per name: adding the same function twice calls it
// once, and either unlisten function removes it. dispatch walks a copy, so callbacks may unlisten
// while it runs, and one that throws does not stop the others.
constexpr std::string_view kBootstrap = R"js((() => {
  const handler = window.webkit.messageHandlers.velmo;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const api = Object.freeze({
    invoke(text) {
      return post(String(text));
    },
    listen(name, callback) {
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      listeners.get(key).add(callback);
      return () => { const set = listeners.get(key); if (set) set.delete(callback); };
    },
    dispatch(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const callback of [...set]) {
        try { callback(payload); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(window, "__VELMO__", { value: api, writable: false, configurable: false, enumerable: false });
})();)js";

void deliver(ChannelReply::Pending& pending, bool is_value, std::string text) {
  VELMO_ASSERT_MAIN_THREAD();
  if (pending.responder) {
    SchemeResponse response{
        is_value ? 200 : 400, is_value ? "application/json" : "text/plain; charset=utf-8", {}, std::move(text)};
    // The isolation frame has an opaque origin, so its request is cross-origin and it could not
    // read the answer without this header.
    response.headers.emplace_back("Access-Control-Allow-Origin", pending.allow_origin);
    response.headers.emplace_back("Cache-Control", "no-store");
    // The responder is taken out of the optional before it is used, so the pending call no longer
    // holds it.
    std::exchange(pending.responder, std::nullopt)->respond(std::move(response));
    return;
  }
  if (!is_value) {
    webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
    return;
  }
  // Text given to resolve_json is first parsed here. If no value comes of it, the promise is
  // rejected instead of staying open. The scheme path above sends the text unparsed and leaves
  // that check to the page.
  const auto value = adopt(jsc_value_new_from_json(pending.context.get(), text.c_str()));
  if (!value) {
    webkit_script_message_reply_return_error_message(pending.reply, "the answer is not valid JSON");
    return;
  }
  webkit_script_message_reply_return_value(pending.reply, value.get());
}

}  // namespace

ChannelReply::Pending::~Pending() {
  // The reply is null for a call that came as bytes.
  if (reply != nullptr) webkit_script_message_reply_unref(reply);
}

ChannelReply::ChannelReply(std::unique_ptr<Pending> pending, MainThreadExecutor main)
    : m_pending(std::move(pending)), m_main(std::move(main)) {}
ChannelReply::ChannelReply(ChannelReply&&) noexcept = default;
ChannelReply& ChannelReply::operator=(ChannelReply&& other) noexcept {
  if (this != &other) {
    // The call held so far is answered before it is overwritten, or its promise would never
    // settle. The self-check keeps an assignment to itself from rejecting its own call.
    if (m_pending) finish(Outcome::Error, "no answer");
    m_pending = std::move(other.m_pending);
    m_main = std::move(other.m_main);
  }
  return *this;
}
ChannelReply::~ChannelReply() {
  // A reply that was finished or moved from holds nothing, so destroying it sends no second
  // answer.
  if (m_pending) finish(Outcome::Error, "no answer");
}

void ChannelReply::resolve(const Json& value) {
  // A moved-from reply fails this check too, since moving empties m_pending just as finishing
  // does.
  VELMO_VERIFY(m_pending != nullptr);  // answered twice
  finish(Outcome::Value, to_compact_json(value));
}

void ChannelReply::resolve_json(std::string json_text) {
  VELMO_VERIFY(m_pending != nullptr);  // answered twice
  finish(Outcome::Value, std::move(json_text));
}

void ChannelReply::reject(std::string_view error) {
  VELMO_VERIFY(m_pending != nullptr);  // answered twice
  finish(Outcome::Error, std::string(error));
}

// Also runs from the destructor, so no exception may leave it; a failed hand-over ends in fatal.
// m_pending is emptied as the closure is built, so finished() is already true while the answer may
// still be waiting for the main thread. MainThreadOwned keeps the release of the WebKit reply on
// that thread.
void ChannelReply::finish(Outcome outcome, std::string text) noexcept {
  const bool is_value = outcome == Outcome::Value;
  try {
    (void)run_on_main_thread(
        m_main, [pending = MainThreadOwned(std::move(m_pending)), is_value, text = std::move(text)]() mutable {
          deliver(*pending, is_value, std::move(text));
        });
  } catch (...) {
    fatal("a channel answer could not be handed over");
  }
}

namespace {

// Each invoke takes the next id, stores its promise under it and sends the call to the frame; the
// answer with the same id settles and removes the entry. Calls made before the frame reports ready
// are queued and then sent in order, so invoke works before DOMContentLoaded. Only messages from
// the frame's own window are accepted. The target origin is "*" because a frame sandboxed without
// allow-same-origin has an opaque origin that no origin string matches. listen adds the callback
// only after the native side has accepted the call.
constexpr std::string_view kIsolationBootstrap = R"js((() => {
  // The page's side of the command bridge. Calls go to the isolation frame, which checks and seals
  // them; events come back through dispatch().
  const frameOrigin = "__VELMO_ISOLATION_ORIGIN__";
  const listeners = new Map();
  const waiting = new Map();
  const queued = [];
  let frame = null;
  let ready = false;
  let nextId = 1;

  const send = (message) => frame.contentWindow.postMessage(message, "*");

  window.addEventListener("message", (event) => {
    if (frame === null || event.source !== frame.contentWindow) return;
    const data = event.data || {};
    if (data.ready === true) {
      ready = true;
      for (const message of queued.splice(0)) send(message);
      return;
    }
    const entry = waiting.get(data.id);
    if (!entry) return;
    waiting.delete(data.id);
    if (!data.ok) return entry.reject(data.error);
    if (typeof data.json !== "string") return entry.resolve(data.value);
    // A call that went as bytes: its answer came as JSON text.
    let value;
    try {
      value = JSON.parse(data.json);
    } catch {
      return entry.reject("the answer is not valid JSON");
    }
    entry.resolve(value);
  });

  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      const message = { id, call: { cmd: String(cmd), callback: id, error: id, options: {}, payload: args ?? {} } };
      if (ready) send(message);
      else queued.push(message);
    });

  const api = Object.freeze({
    invoke,
    async listen(name, callback) {
      const key = String(name);
      await invoke("plugin:event|listen", { event: key });
      if (!listeners.has(key)) listeners.set(key, new Set());
      listeners.get(key).add(callback);
      return async () => {
        const set = listeners.get(key);
        if (set) set.delete(callback);
        await invoke("plugin:event|unlisten", { event: key });
      };
    },
    dispatch(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const callback of [...set]) {
        try { callback(payload); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(window, "__VELMO__", { value: api, writable: false, configurable: false, enumerable: false });

  document.addEventListener("DOMContentLoaded", () => {
    const style = document.createElement("style");
    style.textContent = "__VELMO_FRAME_STYLE__";
    document.head.appendChild(style);
    frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.setAttribute("aria-hidden", "true");
    frame.id = "__VELMO_FRAME_ID__";
    frame.src = frameOrigin + "/index.html";
    document.body.appendChild(frame);
  });
})();)js";

// The search resumes behind the inserted value, so a value that contains the placeholder is not
// expanded again. With "X" replaced by "XY", "aXbX" becomes "aXYbX", the search goes on at 3, and
// the result is "aXYbXY".
std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += value.size())
    text.replace(at, placeholder.size(), value);
  return text;
}

// A JSON string literal is also a valid JavaScript string literal.
std::string js_string(std::string_view text) {
  return to_compact_json(Json(std::string(text)));
}

}  // namespace

std::string_view bootstrap_script() {
  return kBootstrap;
}

std::string isolation_bootstrap_script(std::string_view frame_origin, std::string_view frame_style,
                                       std::string_view frame_id) {
  std::string script(kIsolationBootstrap);
  // The placeholder is matched together with its quotes because js_string supplies its own and
  // escapes what is inside: a"b goes in as "a\"b".
  script = replace_all(std::move(script), "\"__VELMO_ISOLATION_ORIGIN__\"", js_string(frame_origin));
  script = replace_all(std::move(script), "\"__VELMO_FRAME_STYLE__\"", js_string(frame_style));
  return replace_all(std::move(script), "\"__VELMO_FRAME_ID__\"", js_string(frame_id));
}

// Base64 carries the raw bytes through script text: 1, 2, 3 become "AQID", which atob turns into
// three characters whose codes are the bytes again. importKey copies its input before it returns,
// so raw can be cleared while the promise is still open. A later call finds null and is rejected.
// The resulting key can only encrypt.
std::string channel_key_script(std::span<const unsigned char> key) {
  // The key leaves this script's scope at the first call; the page cannot reach this frame.
  return "(() => { let raw = Uint8Array.from(atob(" + js_string(base64_encode(key)) +
         "), (c) => c.charCodeAt(0)); Object.defineProperty(window, \"__VELMO_CHANNEL_KEY__\", { value: () => {"
         " if (raw === null) return Promise.reject(new Error(\"the channel key was taken\"));"
         " const p = crypto.subtle.importKey(\"raw\", raw, \"AES-GCM\", false, [\"encrypt\"]);"
         " raw = null; return p; }, writable: false, configurable: false }); })();";
}

// The name is quoted here, but the payload is pasted in as an expression and must already be valid
// JSON. For "tick" and {"n":1} the call reads dispatch("tick", {"n":1}). The guard in front makes
// the script do nothing in a page without the bootstrap.
std::string event_script(std::string_view name, std::string_view payload_json) {
  const auto quoted_name = to_compact_json(Json(std::string(name)));
  return "window.__VELMO__ && window.__VELMO__.dispatch(" + quoted_name + ", " + std::string(payload_json) + ");";
}

}  // namespace velmo::framework
