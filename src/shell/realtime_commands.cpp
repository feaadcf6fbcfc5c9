/*
 * Turns three page commands into calls on the shared realtime connections, keyed by the id the
 * page supplies. Each command pairs a reader, which takes typed arguments from the call, with a
 * handler that acts on them. Opening is a coroutine that checks the id and the address before it
 * connects, while sending and closing run straight through without waiting.
 */
#include "api_proxy/api_proxy.hpp"
#include "net/client.hpp"
#include "realtime/connections.hpp"
#include "realtime/realtime_socket.hpp"
#include "realtime/socket_url.hpp"
#include "shell/command.hpp"

// The realtime connections' commands: open a socket to the service, queue frames, close it.
namespace velmo::shell {
namespace {

// The API client's user agent, trust and connect-to mappings, so that the socket reaches the
// server the calls reach and identifies itself the same way.
realtime::SocketSettings socket_settings(CommandEnv& env) {
  realtime::SocketSettings settings;
  const auto* proxy = env.states.state<api_proxy::ApiProxy>();
  // Without a proxy or its client the socket gets the default settings; opening still goes ahead.
  if (proxy == nullptr || proxy->client == nullptr) return settings;
  const net::ClientOptions& options = proxy->client->options();
  // An unsendable user agent is left out alone: the certificate file and the mappings below still
  // apply.
  if (net::is_sendable_header_value(options.user_agent)) settings.user_agent = options.user_agent;
  settings.ca_file = options.ca_file;
  settings.connect_to = options.connect_to;
  return settings;
}

struct RealtimeOpen {
  std::string id;
  std::string url;
};
Result<RealtimeOpen> read_realtime_open(CommandArgs& args) {
  RealtimeOpen call;
  call.id = VELMO_TRY(args.text("id"));
  call.url = VELMO_TRY(args.text("url"));
  return call;
}

// Answers once the handshake is done; the task's deadline bounds the wait.
Task realtime_open(RealtimeOpen& call, CommandEnv& env) {
  if (!realtime::is_connection_id(call.id)) co_return Error{"invalid connection id"};
  // Yields nothing for an address that does not belong to the service's origin, so no connection
  // is attempted for it.
  auto url = realtime::socket_url(call.url, env.context.service_origin);
  if (!url) co_return Error{"refused: not the realtime socket of an allowed server"};
  // The id and the address are moved away here, so neither may be read after this call.
  auto opened = co_await realtime::open_connection(env.shared_state<realtime::RealtimeConnections>(), env.app,
                                                   std::move(call.id), std::move(*url), socket_settings(env));
  if (!opened.ok()) co_return opened.release_error();
  co_return OrderedJson(nullptr);
}

struct RealtimeSend {
  std::string id;
  std::string frame;
};
Result<RealtimeSend> read_realtime_send(CommandArgs& args) {
  RealtimeSend call;
  call.id = VELMO_TRY(args.text("id"));
  // The text is taken because the handler only passes the frame on, by move.
  call.frame = VELMO_TRY(args.taken_text("frame"));
  return call;
}
Result<Json> realtime_send(RealtimeSend& call, CommandEnv& env) {
  VELMO_TRY(realtime::send_frame(env.state<realtime::RealtimeConnections>(), call.id, std::move(call.frame)));
  return Json(nullptr);
}

struct RealtimeClose {
  std::string id;
};
Result<RealtimeClose> read_realtime_close(CommandArgs& args) {
  RealtimeClose call;
  call.id = VELMO_TRY(args.text("id"));
  return call;
}
Result<Json> realtime_close(RealtimeClose& call, CommandEnv& env) {
  // Nothing is reported back from closing, so the page gets null in every case.
  realtime::close_connection(env.state<realtime::RealtimeConnections>(), call.id);
  return Json(nullptr);
}

}  // namespace

void add_realtime_commands(HandlerTable& table) {
  // Opening needs the task form because it awaits the handshake. A reader's result type must be
  // the type its handler takes first.
  table.add("realtime_open", &on_task<read_realtime_open, realtime_open>);
  table.add("realtime_send", &on_main_thread<read_realtime_send, realtime_send>);
  table.add("realtime_close", &on_main_thread<read_realtime_close, realtime_close>);
}

}  // namespace velmo::shell
