/*
 * Carries the answer to a WebKit scheme request from the thread that finishes it to the main
 * thread. respond(), the destructor and move assignment all end in finish(), which moves the
 * request and the response into a closure for run_on_main_thread; deliver() then builds WebKit's
 * response there. A null m_pending marks a responder that has answered or was moved from.
 */
#include "framework/scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/gobject_ptr.hpp"
#include "base/verify.hpp"
#include "desktop_core/main_thread.hpp"
#include "framework/scheme_internal.hpp"

namespace velmo::framework {
namespace {

void free_body(gpointer body) noexcept {
  delete static_cast<std::string*>(body);
}

void deliver(WebKitURISchemeRequest* request, SchemeResponse response) {
  VELMO_ASSERT_MAIN_THREAD();
  // The body moves to the heap so that GBytes can point at it without a copy; free_body deletes it
  // when the last reference to the bytes goes.
  auto* body = new std::string(std::move(response.body));
  const GBytesPtr bytes(g_bytes_new_with_free_func(body->data(), body->size(), free_body, body));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  auto answer = adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  if (!response.content_type.empty())
    webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
  if (!response.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

SchemeResponse no_answer() {
  return SchemeResponse{500, "text/plain", {}, "no answer"};
}

}  // namespace

SchemeResponder::SchemeResponder(std::unique_ptr<Pending> pending, MainThreadExecutor main)
    : m_pending(std::move(pending)), m_main(std::move(main)) {}
SchemeResponder::SchemeResponder(SchemeResponder&&) noexcept = default;
SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    // The request held so far is answered before it is replaced, or its page would wait for good.
    if (m_pending) finish(no_answer());
    m_pending = std::move(other.m_pending);
    m_main = std::move(other.m_main);
  }
  return *this;
}
SchemeResponder::~SchemeResponder() {
  if (m_pending) finish(no_answer());
}

void SchemeResponder::respond(SchemeResponse response) {
  VELMO_VERIFY(m_pending != nullptr);  // answered twice
  finish(std::move(response));
}

// Moving m_pending into the closure leaves it null, so the destructor does not answer a second
// time. The destructor and the noexcept move assignment call this, so an exception must not leave
// it and becomes fatal.
void SchemeResponder::finish(SchemeResponse response) noexcept {
  try {
    (void)run_on_main_thread(
        m_main, [pending = MainThreadOwned(std::move(m_pending)), response = std::move(response)]() mutable {
          deliver(pending->request.get(), std::move(response));
        });
  } catch (...) {
    fatal("a scheme answer could not be handed over");
  }
}

}  // namespace velmo::framework
