/*
 * Posts an account's stored refresh token to the service and, depending on the answer, stores the
 * rotated one, deletes the refused one or leaves it alone. session_refresh checks its arguments,
 * takes the account's turn from RefreshTurns and keeps it until it returns, so that reading,
 * posting and storing form one step for that account. Store calls run on the thread pool while the
 * coroutine waits. RefreshTurns keeps a slot per account with a running or waiting refresh, and
 * the slot's one-place channel is the gate.
 */
#include "sessions/session_refresh.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.hpp"
#include "base/secret.hpp"
#include "runtime/runtime.hpp"
#include "secrets/account_index.hpp"
#include "secrets/secret_backend.hpp"
#include "url/origin_rules.hpp"
#include "url/url.hpp"

namespace velmo::sessions {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kRefreshPath = "/api/auth/mobile-refresh";

// What a store step on the blocking pool answers when it throws, which is a bug.
Error store_failed() {
  return Error{"the secret store failed unexpectedly"};
}

// {"refreshToken":<token as a JSON string>} in a wiping string.
SecretString refresh_body(const SecretString& token) {
  SecretString body("{\"refreshToken\":\"");
  constexpr char kHex[] = "0123456789abcdef";
  for (const char c : token.view()) {
    // Unsigned, so that bytes from 0x80 up do not turn negative, pass for control characters and
    // get escaped; they are copied as they are.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', c};
      body.append({escaped, 2});
    } else if (byte < 0x20) {
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
      body.append({escaped, 6});
    } else {
      body.append({&c, 1});
    }
  }
  body.append("\"}");
  return body;
}

bool is_refresh_endpoint(const url::Url& url, std::string_view service_origin) {
  return url::is_api_url(url, service_origin) && url.pathname() == kRefreshPath && !url.query().has_value();
}

// Not a success and not the service's refusal of the token: time-outs, rate limits, redirects,
// server failures.
bool is_retried_status(int status) {
  if (status >= 200 && status <= 299) return false;
  if (status == 408 || status == 425 || status == 429) return true;
  // 302 and 503 are retried here; 401 is not, and counts as a refusal.
  return status < 400 || status > 499;
}

}  // namespace

// The moved-from turn loses its owner, so its destructor releases nothing and the place is given
// back once.
RefreshTurns::Turn::Turn(Turn&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_account(std::move(other.m_account)) {}

RefreshTurns::Turn::~Turn() {
  if (m_owner != nullptr) m_owner->release(m_account);
}

asio::awaitable<RefreshTurns::Turn> RefreshTurns::take(std::string account) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Gate> gate;
  {
    const std::lock_guard hold(m_mutex);
    auto& slot = m_slots[account];
    if (!slot.gate) slot.gate = std::make_shared<Gate>(executor, 1);
    // Counted before the wait, so that the holder's release sees this waiter and keeps the slot; a
    // newcomer then finds the same gate instead of making a second one.
    ++slot.users;
    gate = slot.gate;
  }
  // Fills the one place, or waits until the turn before gives it back.
  co_await gate->async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Turn(*this, std::move(account));
}

void RefreshTurns::release(const std::string& account) {
  const std::lock_guard hold(m_mutex);
  auto found = m_slots.find(account);
  if (found == m_slots.end()) return;
  // Frees the place; the first waiter, if any, takes it at once.
  found->second.gate->try_receive([](boost::system::error_code) {});
  // With a holder and one waiter, users is 2: the first release leaves 1 and the slot stays, the
  // second reaches 0 and erases it.
  if (--found->second.users == 0) m_slots.erase(found);
}

std::size_t RefreshTurns::accounts_waiting() const {
  const std::lock_guard hold(m_mutex);
  return m_slots.size();
}

// GCC 12 inlines Asio's frame allocation (aligned_alloc) and frame release into this coroutine and
// then takes the matching pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<OrderedJson>> session_refresh(api_proxy::ApiProxy& proxy, secrets::SecretStore& store,
                                                     RefreshTurns& turns, asio::thread_pool& pool,
                                                     std::string account_id, std::string url) {
  if (!is_valid_account_id(account_id)) co_return Error{"invalid account id"};
  const auto parsed = url::parse(url);
  if (!parsed.ok()) co_return Error{"not a URL"};
  if (!is_refresh_endpoint(parsed.value(), proxy.service_origin)) co_return Error{"not the refresh endpoint"};
  const std::string key = secrets::refresh_token_key(account_id);

  // The token must be read after this wait: a refresh that had to queue then posts the token its
  // predecessor stored, not the one already spent.
  const auto turn = co_await turns.take(account_id);

  auto read = co_await runtime::on_pool(
      pool,
      [&]() -> Result<std::optional<SecretString>> {
        auto backend = VELMO_TRY(secrets::secret_storage_handle(store));
        return backend->get(key);
      },
      store_failed);
  if (!read.ok()) co_return read.release_error();
  if (!read.value()) co_return OrderedJson{{"kind", "noToken"}};

  api_proxy::ProxyOutcome outcome;
  {
    SecretString token = std::move(*read.value());
    SecretString body = refresh_body(token);
    api_proxy::ApiRequest request;
    request.method = "POST";
    request.url = std::string(parsed.value().href());  // what was checked, not the page's text
    request.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
    request.body = base64_encode(body.view());
    outcome = co_await api_proxy::proxy_fetch(proxy, std::move(request));
    // proxy_fetch took the request by value and has dropped it; this copy went with it.
  }
  if (auto* failed = std::get_if<api_proxy::ProxyError>(&outcome))
    co_return Error{"retry: " + api_proxy::debug_form(*failed)};

  const auto& response = std::get<api_proxy::ApiResponse>(outcome);
  const int status = response.status;
  if (is_retried_status(status)) co_return Error{"retry: HTTP " + std::to_string(status)};

  auto decoded = base64_decode(response.body);
  auto answer = decoded ? parse_json(*decoded) : std::nullopt;
  if (decoded) wipe(*decoded);

  if (status >= 400) {
    // The status alone decides the refusal: a 401 with an unreadable body still deletes the token
    // and answers a null code.
    Json code = nullptr;
    if (answer && answer->is_object()) {
      auto member = answer->find("code");
      if (member != answer->end() && member->is_string()) code = *member;
    }
    auto deleted = co_await runtime::on_pool(
        pool,
        [&]() -> Result<void> {
          auto backend = VELMO_TRY(secrets::secret_storage_handle(store));
          return backend->remove(key);
        },
        store_failed);
    if (!deleted.ok()) co_return deleted.release_error();
    co_return OrderedJson{{"kind", "refused"}, {"code", code}, {"status", status}};
  }

  // Dereferences answer, so call it only once answer is known to hold an object; the order of the
  // tests below sees to that.
  const auto is_string_member = [&](const char* name) {
    auto member = answer->find(name);
    return member != answer->end() && member->is_string();
  };
  if (!answer || !answer->is_object() || !is_string_member("accessToken") || !is_string_member("refreshToken") ||
      !is_string_member("expiresAt"))
    co_return Error{"retry: an answer without a token pair"};

  // The answer's refreshToken serves as a handle into proxy.refresh_handles; what gets stored is
  // the secret taken out for it, not the member's text.
  auto rotated = api_proxy::take_refresh_handle(proxy.refresh_handles, (*answer)["refreshToken"].get<std::string>());
  if (!rotated) co_return Error{"retry: the rotated token went missing"};
  // Stored before the access token is handed out, so a failed write ends in an error and never in
  // a refreshed answer.
  auto stored = co_await runtime::on_pool(
      pool, [&]() -> Result<void> { return secrets::store_account_secret(store, account_id, key, rotated->view()); },
      store_failed);
  rotated.reset();  // wiped whether it was stored or not
  if (!stored.ok()) co_return stored.release_error();
  // The answer is built anew rather than passed on, which leaves refreshToken out of it.
  OrderedJson refreshed;
  refreshed["kind"] = "refreshed";
  refreshed["accessToken"] = (*answer)["accessToken"];
  refreshed["expiresAt"] = (*answer)["expiresAt"];
  co_return refreshed;
}
#pragma GCC diagnostic pop

}  // namespace velmo::sessions
