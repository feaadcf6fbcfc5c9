/*
 * Answers WebKit's scheme requests from the asset tables, the call handler or a registered scheme
 * handler. register_all gives WebKit a static trampoline and a raw pointer per scheme; the
 * trampoline finds its object, calls the matching serve method and stops exceptions, which must
 * not unwind through WebKit's C code. responder_for wraps a request in a SchemeResponder, so a
 * path that returns or throws after that still produces an answer. Schemes have to be added before
 * register_all, which walks the list when it is called.
 */
#include "framework/scheme_server.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>

#include "base/gobject_ptr.hpp"
#include "base/log.hpp"
#include "base/verify.hpp"
#include "framework/app_scheme.hpp"
#include "framework/application.hpp"
#include "framework/channel_internal.hpp"
#include "framework/scheme_internal.hpp"

namespace velmo::framework {
namespace {

// The lambda captures nothing, so it converts to the C callback, and the list travels as its user
// data. A header sent several times gives one entry per value, and a request without headers gives
// an empty list.
HeaderList request_headers(WebKitURISchemeRequest* request) {
  HeaderList headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (soup == nullptr) return headers;
  soup_message_headers_foreach(
      soup,
      [](const char* name, const char* value, gpointer into) {
        static_cast<HeaderList*>(into)->emplace_back(name, value);
      },
      &headers);
  return headers;
}

// A missing header and an empty one both come back as an empty string.
std::string request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = soup == nullptr ? nullptr : soup_message_headers_get_one(soup, name);
  return value == nullptr ? std::string() : std::string(value);
}

// What a call's URI names in its query, "nonce=<text>&size=<N>" and nothing else: the nonce text,
// at most kMaxChannelNonceText long, and the body's size. Empty and 0 for any other query.
struct CallQuery {
  std::string nonce;
  std::size_t size = 0;
};
// The flag keeps the query percent-encoded, so an escaped '&' inside the nonce is not taken for
// the separator. For "nonce=abc&size=42" the prefix is cut, "&size=" is found at 3, and the result
// is "abc" and 42.
CallQuery call_query(const char* uri) {
  const GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY, nullptr));
  const char* raw = parsed ? g_uri_get_query(parsed.get()) : nullptr;
  constexpr std::string_view kNonce = "nonce=", kSize = "&size=";
  std::string_view query = raw == nullptr ? "" : raw;
  if (!query.starts_with(kNonce)) return {};
  query.remove_prefix(kNonce.size());
  const auto size_at = query.find(kSize);
  if (size_at == std::string_view::npos || size_at > kMaxChannelNonceText) return {};
  const std::string_view digits = query.substr(size_at + kSize.size());
  std::size_t size = 0;
  const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // Digits must run to the very end: "42x" or "42&more=1" stops early and is refused, as are an
  // empty number, a sign and a value that overflows size_t.
  if (failed != std::errc() || end != digits.data() + digits.size()) return {};
  return CallQuery{std::string(query.substr(0, size_at)), size};
}

// The request's body, read up to `limit` bytes; nothing when it holds more or cannot be read. The
// body is in memory already: the stream does not block. WebKit tells no length for it, so the
// sender names it (`expected`): read into one buffer of that size, as growing one costs copies and
// page faults that dwarf the read. The name is only a hint: a body of another size is read all the
// same, more slowly, within the same bound.
std::optional<std::string> request_body(WebKitURISchemeRequest* request, std::size_t limit, std::size_t expected) {
  const auto stream = adopt(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  // A request without a body is an empty call, not a failure.
  if (!stream) return body;
  // The claimed size is capped by `limit`, so a huge claim cannot force a huge buffer. With
  // expected 100, room is 101; a body of 100 bytes reads short and the loop ends after one round.
  // With expected 0, room is 1, and a longer body goes on to a second round of 64 KiB.
  std::size_t room = std::min(expected, limit) + 1;  // one beyond: the end shows as a short read
  for (;;) {
    const std::size_t at = body.size();
    body.resize(at + room);
    gsize got = 0;
    if (!g_input_stream_read_all(stream.get(), body.data() + at, room, &got, nullptr, nullptr)) return std::nullopt;
    body.resize(at + got);
    // read_all returns fewer bytes than asked only at the end of the stream, so a full buffer
    // means there may be more.
    if (got < room) break;
    if (body.size() > limit) return std::nullopt;
    // Asking for as much as is already held doubles the buffer each round, which keeps the number
    // of copies low for a large body with a wrong hint.
    room = std::max<std::size_t>(body.size(), 64 * 1024);
  }
  // The last, short read may still have passed the limit, as room is not cut to what the limit
  // leaves.
  if (body.size() > limit) return std::nullopt;
  return body;
}

SchemeResponse not_found() {
  return SchemeResponse{404, "text/plain", {}, "not found"};
}

// No destroy notify is given to WebKit, so `data` stays with the caller and must outlive the
// registration.
void register_scheme(WebKitWebContext* web, const std::string& name, WebKitURISchemeRequestCallback serve, void* data) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  webkit_web_context_register_uri_scheme(web, name.c_str(), serve, data, nullptr);
}

}  // namespace

// Both parts are needed: the scheme is registered under its name, and serve_isolation_scheme
// dereferences the assets without a check of its own.
bool uses_isolation(const config::Context& context) {
  return context.isolation.assets != nullptr && !context.isolation.scheme.empty();
}

std::optional<std::string> localhost_path(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  const GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr));
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed.get());
  if (host == nullptr || std::string_view(host) != "localhost") return std::nullopt;
  // The port is not looked at. A URI without a path gives an empty string, not nothing.
  return std::string(g_uri_get_path(parsed.get()));
}

SchemeServer::SchemeServer(const config::Context& context, MainThreadExecutor main, LabelOf label_of,
                           InvokeHandler on_call)
    : m_context(context), m_main(std::move(main)), m_label_of(std::move(label_of)), m_on_call(std::move(on_call)) {}

void SchemeServer::add(std::string name, SchemeHandler handler) {
  VELMO_VERIFY(name != kAppScheme && !name.empty());
  // WebKit's callback carries a single pointer, so the entry holds the server as well as its
  // handler.
  m_schemes.push_back(Entry{this, std::move(name), std::move(handler)});
}

void SchemeServer::register_all() {
  WebKitWebContext* web = webkit_web_context_get_default();
  register_scheme(web, std::string(kAppScheme), app_scheme_trampoline, this);
  if (uses_isolation(m_context)) register_scheme(web, m_context.isolation.scheme, isolation_scheme_trampoline, this);
  // The loop must take entries by reference: WebKit keeps the address, and that of a loop copy
  // would dangle.
  for (auto& entry : m_schemes) register_scheme(web, entry.name, scheme_trampoline, &entry);
}

void SchemeServer::app_scheme_trampoline(WebKitURISchemeRequest* request, void* self) noexcept {
  try {
    static_cast<SchemeServer*>(self)->serve_app_scheme(request);
  } catch (...) {
    log_error("framework: the application scheme failed");
  }
}

void SchemeServer::isolation_scheme_trampoline(WebKitURISchemeRequest* request, void* self) noexcept {
  try {
    static_cast<SchemeServer*>(self)->serve_isolation_scheme(request);
  } catch (...) {
    log_error("framework: the isolation scheme failed");
  }
}

void SchemeServer::scheme_trampoline(WebKitURISchemeRequest* request, void* entry) noexcept {
  auto* scheme = static_cast<Entry*>(entry);
  try {
    scheme->server->serve_scheme(*scheme, request);
  } catch (...) {
    log_error("framework: a scheme handler threw");  // its dropped responder has answered
  }
}

SchemeResponder SchemeServer::responder_for(WebKitURISchemeRequest* request) const {
  auto pending = std::make_unique<SchemeResponder::Pending>();
  // Takes a reference of its own, so the request outlives WebKit's callback when the answer comes
  // later.
  pending->request = retain(request);
  return SchemeResponder(std::move(pending), m_main);
}

void SchemeServer::serve_isolation_scheme(WebKitURISchemeRequest* request) {
  const auto key = localhost_path(webkit_uri_scheme_request_get_uri(request));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const bool post = method != nullptr && std::string_view(method) == "POST";
  // Calls branch off before a responder is made here, since serve_call makes its own and a second
  // one would answer the same request again. A POST to another path gets 404, and a GET of the
  // call path is looked up as an asset.
  if (post && key == kIsolationCallPath) return serve_call(request);
  auto responder = responder_for(request);
  if (!key || post) return responder.respond(not_found());
  responder.respond(
      serve_isolation_asset(*m_context.isolation.assets, *key, m_context.isolation.scheme + "://localhost"));
}

// The reply is built before the URI and the body are read, so that each early return has something
// to reject through.
void SchemeServer::serve_call(WebKitURISchemeRequest* request) {
  auto pending = std::make_unique<ChannelReply::Pending>();
  pending->responder.emplace(responder_for(request));
  // Only the frame may read the answer; the bridge refuses a call from anywhere else anyway.
  pending->allow_origin = std::string(kIsolationRequestOrigin);
  ChannelReply reply(std::move(pending), m_main);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto query = uri == nullptr ? CallQuery{} : call_query(uri);
  // The size from the query only shapes the buffer; the bound is kMaxChannelCallBytes, whatever
  // the sender claims.
  auto body = request_body(request, kMaxChannelCallBytes, query.size);
  if (!body) return reply.reject("the call is too large");
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view == nullptr ? nullptr : webkit_web_view_get_uri(view);
  // The page is the URI the view shows, while the Origin header tells which document sent the
  // call, so the two can differ for a frame.
  ChannelMessage message{m_label_of(view),      page == nullptr ? "" : page,       std::move(*body),
                         ChannelCarrier::Bytes, request_header(request, "Origin"), std::move(query.nonce)};
  // Calling an empty std::function would throw, so a missing handler is turned into a rejection
  // first.
  if (!m_on_call) return reply.reject("no command handler is installed");
  m_on_call(std::move(message), std::move(reply));
}

void SchemeServer::serve_app_scheme(WebKitURISchemeRequest* request) {
  auto responder = responder_for(request);
  const auto key = localhost_path(webkit_uri_scheme_request_get_uri(request));
  // A foreign host, a URI that does not parse and a context without assets all get the same 404.
  if (!key || m_context.assets == nullptr) return responder.respond(not_found());
  responder.respond(serve_asset(*m_context.assets, *key, m_context.csp, m_context.isolation.scheme, m_page_injection));
}

void SchemeServer::serve_scheme(Entry& entry, WebKitURISchemeRequest* request) {
  // The description is copied out of WebKit's request but lives only for this call. A handler that
  // answers later must copy what it needs, while the responder is its own to move.
  SchemeRequest described{m_label_of(webkit_uri_scheme_request_get_web_view(request)),
                          webkit_uri_scheme_request_get_uri(request),
                          webkit_uri_scheme_request_get_http_method(request), request_headers(request)};
  entry.handler(described, responder_for(request));
}

}  // namespace velmo::framework
