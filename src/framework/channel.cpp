#include "framework/channel.hpp"

#include <webkit2/webkit2.h>

#include "base/verify.hpp"
#include "framework/channel_internal.hpp"
#include "framework/main_thread.hpp"

namespace velmo::framework {
namespace {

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

void deliver(const ChannelReply::Pending& pending, bool is_value, const std::string& text) {
  VELMO_ASSERT_MAIN_THREAD();
  if (!is_value) {
    webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
    return;
  }
  JSCValue* value = jsc_value_new_from_json(pending.context.get(), text.c_str());
  if (value == nullptr) {
    webkit_script_message_reply_return_error_message(pending.reply, "the answer is not valid JSON");
    return;
  }
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
}

}  // namespace

ChannelReply::Pending::~Pending() {
  if (reply != nullptr) webkit_script_message_reply_unref(reply);
}

ChannelReply::ChannelReply(std::unique_ptr<Pending> pending, std::shared_ptr<MainThreadQueue> queue)
    : m_pending(std::move(pending)), m_queue(std::move(queue)) {}
ChannelReply::ChannelReply(ChannelReply&&) noexcept = default;
ChannelReply& ChannelReply::operator=(ChannelReply&& other) noexcept {
  if (this != &other) {
    if (m_pending) finish(Outcome::Error, "no answer");
    m_pending = std::move(other.m_pending);
    m_queue = std::move(other.m_queue);
  }
  return *this;
}
ChannelReply::~ChannelReply() {
  if (m_pending) finish(Outcome::Error, "no answer");
}

void ChannelReply::resolve(const Json& value) {
  VELMO_VERIFY(m_pending != nullptr);  // answered twice
  finish(Outcome::Value, to_compact_json(value));
}

void ChannelReply::reject(std::string_view error) {
  VELMO_VERIFY(m_pending != nullptr);  // answered twice
  finish(Outcome::Error, std::string(error));
}

void ChannelReply::finish(Outcome outcome, std::string text) noexcept {
  auto pending = std::move(m_pending);
  const bool is_value = outcome == Outcome::Value;
  try {
    if (on_main_thread()) {
      deliver(*pending, is_value, text);
      return;
    }
    auto* raw = pending.release();
    // Not posted (the loop has ended): the reply may only be released on the main thread, so it stays.
    (void)m_queue->post([raw, is_value, text = std::move(text)] {
      std::unique_ptr<Pending> owned(raw);
      deliver(*owned, is_value, text);
    });
  } catch (...) {
    fatal("a channel answer could not be handed over");
  }
}

std::string_view bootstrap_script() { return kBootstrap; }

std::string event_script(std::string_view name, std::string_view payload_json) {
  const auto quoted_name = to_compact_json(Json(std::string(name)));
  return "window.__VELMO__ && window.__VELMO__.dispatch(" + quoted_name + ", " + std::string(payload_json) + ");";
}

}  // namespace velmo::framework
