#include "image_proxy/image_client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"
#include "runtime/runtime.hpp"

namespace velmo::image_proxy {
namespace {

net::ClientOptions image_client_options(const ImageClientOptions& options) {
  net::ClientOptions client;
  client.user_agent = std::string(kImageUserAgent);
  client.protocols = "http,https";
  client.ca_file = options.ca_file;
  client.proxy = net::ProxyPolicy::None;
  client.connect_timeout = std::chrono::seconds(10);
  client.total_timeout = options.total_timeout;
  client.max_response_bytes = kMaxImageBytes;
  // The pinned address was checked already; this also holds for whatever curl connects to.
  client.address_check = options.allow_address;
  return client;
}

std::optional<std::string_view> header_value(const net::Response& response, std::string_view lower_name) {
  for (const auto& line : response.header_lines) {
    const auto [name, value] = net::split_header_line(line);
    if (equal_ignoring_ascii_case(name, lower_name)) return value;
  }
  return std::nullopt;
}

bool is_plain_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What an answer's head alone decides, before its body: another status than 2xx (a redirect
// included) gives 502, a type that is not a plain image type 415; none when the body is to be read.
std::optional<int> refusal_of(const net::Response& head) {
  if (head.status < 200 || head.status > 299) return 502;
  const auto type = header_value(head, "content-type");
  if (!type || !is_plain_header_text(*type) || !is_image_content_type(*type)) return 415;
  return std::nullopt;
}

// curl's --connect-to entry sending `host`:`port` to the checked endpoint.
std::string pin(std::string_view host, std::uint16_t port, const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string target = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(host) + ":" + std::to_string(port) + ":" + target + ":" + std::to_string(endpoint.port());
}

}  // namespace

Result<Endpoints> resolve_with_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return Error{"the name did not resolve"};
  Endpoints endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      sockaddr_in v4;
      std::memcpy(&v4, entry->ai_addr, sizeof v4);
      endpoints.emplace_back(asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)), port);
    } else if (entry->ai_family == AF_INET6) {
      sockaddr_in6 v6;
      std::memcpy(&v6, entry->ai_addr, sizeof v6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      endpoints.emplace_back(asio::ip::address_v6(bytes, v6.sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  return endpoints;
}

asio::awaitable<Result<Endpoints>> resolve_public_addresses(asio::thread_pool& blocking, const Resolver& resolve,
                                                            const AddressRule& allow, std::string host,
                                                            std::uint16_t port) {
  auto resolved = co_await runtime::on_pool(
      blocking, [&]() -> Result<Endpoints> { return resolve(host, port); },
      [] { return Error{"the name did not resolve"}; });
  if (!resolved.ok()) co_return resolved.release_error();
  Endpoints kept;
  for (const auto& endpoint : resolved.value())
    if (allow(endpoint.address())) kept.push_back(endpoint);
  if (kept.empty()) co_return Error{"no public address"};
  co_return kept;
}

ImageAnswer image_error_response(int status) {
  return ImageAnswer{status, {{"cache-control", "no-store"}}, {}};
}

namespace {

void resume_later(const asio::any_io_executor& home, std::function<void(bool)> resume, bool held) {
  asio::post(home, [resume = std::move(resume), held] { resume(held); });
}

// A coroutine's completion handler moves only; the waiting list wants a copyable callable.
template <class Handler>
std::function<void(bool)> shared_handler(Handler handler) {
  return [shared = std::make_shared<Handler>(std::move(handler))](bool held) { std::move (*shared)(held); };
}

}  // namespace

asio::awaitable<bool> FetchSlots::acquire(std::shared_ptr<CancelSignal> cancel) {
  if (cancel && cancel->cancelled()) co_return false;
  {
    const std::lock_guard hold(m_mutex);
    if (m_held < m_limit) {
      ++m_held;
      co_return true;
    }
  }
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto initiate = [this, &cancel, &home](auto handler) {
    std::unique_lock hold(m_mutex);
    if (m_held < m_limit) {  // freed since the look above
      ++m_held;
      hold.unlock();
      resume_later(home, shared_handler(std::move(handler)), true);
      return;
    }
    const auto id = ++m_next_id;
    m_waiting.push_back(Waiter{id, home, shared_handler(std::move(handler))});
    hold.unlock();
    // Stays registered after the slot is taken until the fetch registers its own; by then the id
    // is gone and withdrawing finds nothing.
    if (cancel)
      cancel->on_cancel([weak = weak_from_this(), id] {
        if (const auto slots = weak.lock()) slots->withdraw(id);
      });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate, asio::use_awaitable);
}

void FetchSlots::release() {
  Waiter next;
  {
    const std::lock_guard hold(m_mutex);
    if (m_waiting.empty()) {
      --m_held;
      return;
    }
    next = std::move(m_waiting.front());  // the slot passes on, still counted
    m_waiting.erase(m_waiting.begin());
  }
  resume_later(next.home, std::move(next.resume), true);
}

void FetchSlots::withdraw(std::uint64_t id) {
  Waiter gone;
  {
    const std::lock_guard hold(m_mutex);
    const auto it = std::find_if(m_waiting.begin(), m_waiting.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == m_waiting.end()) return;
    gone = std::move(*it);
    m_waiting.erase(it);
  }
  resume_later(gone.home, std::move(gone.resume), false);
}

std::size_t FetchSlots::held() const {
  const std::lock_guard hold(m_mutex);
  return m_held;
}

std::size_t FetchSlots::waiting() const {
  const std::lock_guard hold(m_mutex);
  return m_waiting.size();
}

ImageClient::ImageClient(net::Engine& engine, asio::thread_pool& blocking, ImageClientOptions options)
    : m_blocking(blocking),
      m_options(std::move(options)),
      m_client(engine, image_client_options(m_options)),
      m_slots(std::make_shared<FetchSlots>(m_options.max_in_flight)) {}

asio::awaitable<ImageAnswer> ImageClient::fetch(url::Url url, std::shared_ptr<CancelSignal> cancel) {
  if (!co_await m_slots->acquire(cancel)) co_return image_error_response(502);
  struct Release {
    FetchSlots& slots;
    ~Release() { slots.release(); }
  } release{*m_slots};
  // One deadline for the whole fetch: the transfer's own time-out restarts with every redirect
  // hop, so a chain of slow hops would hold the slot several times as long.
  auto stop = std::make_shared<CancelSignal>();
  if (cancel) cancel->on_cancel([stop] { stop->cancel(); });
  asio::steady_timer deadline(co_await asio::this_coro::executor, m_options.total_timeout);
  deadline.async_wait([stop](const boost::system::error_code& error) {
    if (!error) stop->cancel();
  });
  co_return co_await fetch_holding(std::move(url), stop);
}

asio::awaitable<ImageAnswer> ImageClient::fetch_holding(url::Url url, const std::shared_ptr<CancelSignal>& cancel) {
  std::vector<std::string> requested;
  url::Url current = std::move(url);
  while (true) {
    requested.emplace_back(current.href());
    auto sent = co_await send(current, cancel);
    // Only an image answer's body is read, so only an image answer can be too large.
    if (!sent.ok()) co_return image_error_response(sent.error().failure == net::Failure::TooLarge ? 413 : 502);
    auto& response = sent.value();
    if (is_followed_redirect(response.status)) {
      if (const auto location = header_value(response, "location")) {
        auto next = url::parse(*location, &current);
        if (!next.ok() || !image_redirect_policy(next.value(), requested).ok()) co_return image_error_response(502);
        current = next.release_value();
        continue;
      }
    }
    if (const auto refused = refusal_of(response)) co_return image_error_response(*refused);
    ImageAnswer answer;
    answer.headers = {{"content-type", std::string(header_value(response, "content-type").value())},
                      {"cache-control", "no-store"},
                      {"x-content-type-options", "nosniff"},
                      {"content-security-policy", std::string(kImagePolicy)}};
    answer.body = std::move(response.body);
    co_return answer;
  }
}

// GCC 12 inlines Asio's frame allocation (aligned_alloc) and frame release into this coroutine and
// then takes the matching pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<net::FetchResult> ImageClient::send(const url::Url& url, const std::shared_ptr<CancelSignal>& cancel) {
  net::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"accept", "image/*"}};
  // The head decides first; the size limit is for the body of an image answer alone.
  request.wants_body = [](const net::Response& head) { return !refusal_of(head); };
  // An address literal was judged by the URL rule, and the address check sees it again.
  if (url.host_kind() != url::HostKind::Domain) co_return co_await m_client.fetch(std::move(request), cancel);

  std::string host(url.hostname());
  const std::uint16_t port = url.port_or_default().value_or(443);
  auto endpoints =
      co_await resolve_public_addresses(m_blocking, m_options.resolve, m_options.allow_address, host, port);
  if (!endpoints.ok()) co_return net::fetch_error(net::Failure::CouldNotConnect);
  // curl matches the name without a trailing dot; pin both spellings.
  const std::string bare = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  // Every kept address in turn until one connects; the fetch's one deadline, through `cancel`,
  // bounds them all together.
  net::FetchResult result = net::fetch_error(net::Failure::CouldNotConnect);
  for (const auto& endpoint : endpoints.value()) {
    request.connect_to = {pin(bare, port, endpoint)};
    if (bare != host) request.connect_to.push_back(pin(host, port, endpoint));
    result = co_await m_client.fetch(request, cancel);
    if (result.ok() || result.error().failure != net::Failure::CouldNotConnect) break;
  }
  co_return result;
}

#pragma GCC diagnostic pop

}  // namespace velmo::image_proxy
