/*
 * Each command is a pair: a read_ function that decodes the page's arguments into a small struct,
 * and a routine that takes this struct with the command environment. The decoders stop at the
 * first bad argument and return its error. The fetch and the refresh are coroutines, while the
 * cancel is a plain call that answers directly. The fetch and the cancel work on the same ApiProxy
 * state, and the id is what ties one to the other.
 */
#include "api_proxy/api_proxy.hpp"
#include "base/record_reader.hpp"
#include "secrets/secret_store.hpp"
#include "sessions/session_refresh.hpp"
#include "shell/command.hpp"

// The service connection's commands: calls through the API proxy, their cancellation, and the
// session refresh.
namespace velmo::shell {
namespace {

// What the page may put in one request besides its body, which the proxy bounds itself.
constexpr std::size_t kMaxRequestIdBytes = 256;
constexpr std::size_t kMaxRequestHeaders = 128;
// Bounds the method and the URL too: a URL of 16384 bytes passes, one of 16385 is refused.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;  // a name or a value

// The limit is inclusive and counts bytes, not characters. `what` opens the error text, so a
// number given as the id answers "id must be a string".
Result<std::string> request_text(const Json& value, const char* what, std::size_t limit) {
  if (!value.is_string()) return Error{std::string(what) + " must be a string"};
  // Held by reference, so an overlong text is refused before any copy of it is made.
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > limit) return Error{std::string(what) + " is too long"};
  return text;
}

// A list of pairs keeps the order of the headers and any repeated name, which a map would lose.
// One bad pair fails the whole request, and an empty array gives an empty list.
Result<std::vector<std::pair<std::string, std::string>>> request_headers(const Json& value) {
  if (!value.is_array()) return Error{"headers must be an array of [name, value] pairs"};
  // Comes before the reserve, so the page's array cannot make it set aside more than 128 entries.
  if (value.size() > kMaxRequestHeaders) return Error{"too many headers"};
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(value.size());
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2) return Error{"headers must be an array of [name, value] pairs"};
    std::pair<std::string, std::string> header;
    header.first = VELMO_TRY(request_text(pair[0], "a header name", kMaxHeaderBytes));
    header.second = VELMO_TRY(request_text(pair[1], "a header value", kMaxHeaderBytes));
    headers.push_back(std::move(header));
  }
  return headers;
}

// An object by member name, or an array of the five values in order. A member given twice never
// comes here: the bridge's parse finds it and answers the argument error for "request".
Result<api_proxy::ApiRequest> read_request(const Json& value) {
  // The position here is the index given to find below, and also the order of the array form.
  // Moving a name means changing both.
  static constexpr std::string_view kMembers[] = {"id", "method", "url", "headers", "body"};
  if (value.is_array() && value.size() != 5) return Error{"a request array holds five values"};
  if (!value.is_object() && !value.is_array()) return Error{"a request is an object or an array"};
  const auto reader = VELMO_TRY(RecordReader::open(value, kMembers, 5, "a request"));
  // The body, index 4, is left out because it is optional in the object form. Past this loop the
  // first four finds can be dereferenced.
  for (std::size_t i = 0; i < 4; ++i)
    if (reader.find(i) == nullptr) return reader.missing(i);

  api_proxy::ApiRequest request;
  request.id = VELMO_TRY(request_text(*reader.find(0), "id", kMaxRequestIdBytes));
  request.method = VELMO_TRY(request_text(*reader.find(1), "method", kMaxHeaderBytes));
  request.url = VELMO_TRY(request_text(*reader.find(2), "url", kMaxHeaderBytes));
  request.headers = VELMO_TRY(request_headers(*reader.find(3)));
  // An absent body and a null one both leave request.body as it was made; an empty string is still
  // assigned.
  if (const Json* body = reader.find(4); body != nullptr && !body->is_null()) {
    if (!body->is_string()) return Error{"body must be a string or null"};
    request.body = body->get<std::string>();
  }
  return request;
}

struct ApiFetch {
  api_proxy::ApiRequest request;
};
Result<ApiFetch> read_api_fetch(CommandArgs& args) {
  ApiFetch call;
  call.request = VELMO_TRY(args.record("request", read_request));
  return call;
}

// Headers go back as [name, value] arrays, so repeated names survive. Starting from array() makes
// an answer without headers carry [] and not null.
OrderedJson response_json(const api_proxy::ApiResponse& response) {
  OrderedJson headers = OrderedJson::array();
  for (const auto& [name, value] : response.headers) headers.push_back({name, value});
  OrderedJson out;
  out["status"] = response.status;
  out["headers"] = std::move(headers);
  out["body"] = response.body;
  return out;
}

Task api_fetch(ApiFetch& call, CommandEnv& env) {
  // The request is moved into the proxy, so call.request is spent from here on.
  auto outcome = co_await api_proxy::proxy_fetch(env.state<api_proxy::ApiProxy>(), std::move(call.request));
  if (auto* failed = std::get_if<api_proxy::ProxyError>(&outcome)) co_return Error{api_proxy::error_text(*failed)};
  co_return response_json(std::get<api_proxy::ApiResponse>(outcome));
}

struct ApiFetchCancel {
  std::string id;
};
Result<ApiFetchCancel> read_api_fetch_cancel(CommandArgs& args) {
  ApiFetchCancel call;
  call.id = VELMO_TRY(args.text("id"));
  return call;
}
// The answer is null and does not tell whether a fetch with this id was running.
Result<Json> api_fetch_cancel(ApiFetchCancel& call, CommandEnv& env) {
  api_proxy::api_fetch_cancel(env.state<api_proxy::ApiProxy>(), call.id);
  return Json(nullptr);
}

struct SessionRefresh {
  std::string account;
  std::string url;
};
Result<SessionRefresh> read_session_refresh(CommandArgs& args) {
  SessionRefresh call;
  call.account = VELMO_TRY(args.text("accountId"));
  call.url = VELMO_TRY(args.text("url"));
  return call;
}
Task session_refresh(SessionRefresh& call, CommandEnv& env) {
  co_return co_await sessions::session_refresh(env.state<api_proxy::ApiProxy>(), env.state<secrets::SecretStore>(),
                                               env.state<sessions::RefreshTurns>(), env.runtime.blocking_pool(),
                                               std::move(call.account), std::move(call.url));
}

}  // namespace

void add_api_commands(HandlerTable& table) {
  table.add("api_fetch", &on_task<read_api_fetch, api_fetch>);
  table.add("api_fetch_cancel", &on_main_thread<read_api_fetch_cancel, api_fetch_cancel>);
  table.add("session_refresh", &on_task<read_session_refresh, session_refresh>);
}

}  // namespace velmo::shell
