#include "net/client.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "base/secret.hpp"
#include "net/engine.hpp"
#include "net/transfer.hpp"

namespace velmo::net {

namespace asio = boost::asio;

namespace {

bool is_sendable_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name)
    if (c <= 32 || c == 127 || c == ':') return false;
  return true;
}

// The header lines curl is given: the caller's pairs, then "Expect:" to remove curl's own, and
// "Content-Type:" to keep curl from giving a body without a type its form type.
std::optional<CurlList> header_list(const Request& request) {
  CurlList list;
  std::string line;
  bool typed = false;
  for (const auto& [name, value] : request.headers) {
    typed = typed || equal_ignoring_ascii_case(name, "content-type");
    line.assign(name);
    // "Name:" alone would make curl drop the header; "Name;" is its way to send an empty value.
    if (value.empty())
      line += ';';
    else
      line.append(": ").append(value);
    const bool appended = append_line(list, line.c_str());
    wipe(line);  // it may have held a credential
    if (!appended) return std::nullopt;
  }
  if (!append_line(list, "Expect:")) return std::nullopt;
  if (request.body && !typed && !append_line(list, "Content-Type:")) return std::nullopt;
  return list;
}

// The request's own entries first: curl takes the first that matches.
std::optional<CurlList> connect_to_list(const std::vector<std::string>& first, const std::vector<std::string>& then) {
  CurlList list;
  for (const auto* entries : {&first, &then})
    for (const auto& entry : *entries)
      if (!append_line(list, entry.c_str())) return std::nullopt;
  return list;
}

bool set_method(CURL* h, const Request& request) {
  if (request.method == "GET" && !request.body) return curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  if (request.method == "HEAD") return curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
  // The body options set POST; the custom method replaces only the word on the request line.
  return curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
}

// Methods that may be sent twice with no other effect than once; curl re-sends a request whose
// reused connection closed before any answer, which only these may suffer.
bool is_idempotent(std::string_view method) {
  for (const std::string_view safe : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (method == safe) return true;
  return false;
}

// The serialization up to its fragment: a fragment is for the client alone. curl copies the text.
std::string without_fragment(const url::Url& url) {
  const std::string_view href = url.href();
  const auto fragment = url.fragment();
  return std::string(href.substr(0, href.size() - (fragment ? fragment->size() + 1 : 0)));
}

std::shared_ptr<Transfer> prepare(const ClientOptions& options, Request& request) {
  CurlEasy easy(curl_easy_init());
  if (!easy) return nullptr;
  CURL* h = easy.get();
  const bool ok =
      curl_easy_setopt(h, CURLOPT_URL, without_fragment(request.url).c_str()) == CURLE_OK &&
      // The parser has resolved the dot segments; what is left of them is data to send as it is.
      curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.protocols.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_AUTOREFERER, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())) == CURLE_OK &&
      (!options.ca_file || curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK) &&
      // An empty proxy name turns proxies off, the environment's included.
      (options.proxy == ProxyPolicy::FromEnvironment || curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK) &&
      set_method(h, request) &&
      // Without a body (or with an empty one, which curl never reads) there is nothing a read
      // callback could refuse to rewind: such a request goes out on a connection of its own,
      // which curl never retries.
      (is_idempotent(request.method) || (request.body && !request.body->empty()) ||
       curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK);
  if (!ok) return nullptr;
  auto headers = header_list(request);
  auto connect_to = connect_to_list(request.connect_to, options.connect_to);
  if (!headers || !connect_to) return nullptr;
  auto transfer = std::make_shared<Transfer>(std::move(easy), options.max_response_bytes);
  if (!transfer->bind(std::move(*headers), std::move(*connect_to), std::move(request.body),
                      is_idempotent(request.method)))
    return nullptr;
  if (options.address_check && !transfer->check_addresses(options.address_check)) return nullptr;
  transfer->ask_before_body(std::move(request.wants_body));
  if (request.method == "HEAD") transfer->ask_no_body();
  return transfer;
}

}  // namespace

bool is_sendable_header_value(std::string_view value) {
  for (const unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

Client::Client(Engine& engine, ClientOptions options) : m_engine(engine.handle()), m_options(std::move(options)) {}

asio::awaitable<FetchResult> Client::fetch(Request request, std::shared_ptr<CancelSignal> cancel) {
  // curl sends whatever bytes it is given, line breaks included: check before anything goes out.
  for (const auto& [name, value] : request.headers)
    if (!is_sendable_header_name(name) || !is_sendable_header_value(value))
      co_return fetch_error(Failure::RequestFailed);
  if (cancel && cancel->cancelled()) co_return fetch_error(Failure::Cancelled);
  auto transfer = prepare(m_options, request);
  // The header values are in the transfer's list now; the caller's copies may hold credentials.
  for (auto& [name, value] : request.headers) wipe(value);
  if (request.body) wipe(*request.body);
  if (!transfer) co_return fetch_error(Failure::RequestFailed);

  auto initiate = [this, &transfer, &cancel](auto handler) {
    // The engine or a canceller completes the transfer; the caller resumes at home. Deferred: on a
    // thread of the caller's own context it runs there once the engine's job is done, no thread
    // woken for it.
    const auto home = asio::get_associated_executor(handler);
    transfer->set_handler(Completion([handler = std::move(handler), home](FetchResult result) mutable {
      asio::defer(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    }));
    if (cancel) {
      // The handle, not the engine: a cancel may fire after the engine is gone.
      cancel->on_cancel([weak = std::weak_ptr<Transfer>(transfer), engine = m_engine] {
        const auto held = weak.lock();
        if (held && held->fail(fetch_error(Failure::Cancelled))) engine.drop(held);
      });
    }
    // The engine holds the only strong reference from here on, so the handle is cleaned up on
    // its strand, not on the caller's way back.
    m_engine.start(std::move(transfer));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(FetchResult)>(initiate,
                                                                                             asio::use_awaitable);
}

}  // namespace velmo::net
