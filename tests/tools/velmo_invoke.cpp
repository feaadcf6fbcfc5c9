// A headless command runner for tests: the program's context, state objects and set-up without
// windows, menu or tray. Reads one call per line on standard input, {"cmd": name, "args": {...}},
// runs it through the dispatcher and prints one answer per line, {"ok": value} or {"err": text}.
// Events the commands emit are printed as {"event": name, "label": label, "payload": value}.
// A line {"await_events": n} waits until n events in all have been printed (10 s at most) and
// answers {"awaited": n}, or {"err": "the events did not come"}: a script that sent a frame waits
// for its echo this way. At the end of the input, the realtime connections are closed and their
// closed events printed before the runner exits.
//
//   velmo-invoke [--ca-file FILE] [--connect-to HOST:PORT:ADDR:PORT]... [--updater-pubkey KEY]
//                [--install-target FILE]
//
// The first two point the API client, the realtime client and the updater's clients at a test
// server: trust the CA in FILE instead of the system's, and connect to ADDR:PORT for requests to
// HOST:PORT (as curl's option of that name). --updater-pubkey sets the minisign key line the
// updater checks against in place of the built-in one; --install-target makes an update replace
// FILE instead of this runner, and the restart then executes FILE with this runner's arguments.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "api_proxy/api_proxy.hpp"
#include "base/verify.hpp"
#include "desktop_core/tray_state.hpp"
#include "framework/state_registry.hpp"
#include "net/engine.hpp"
#include "realtime/connections.hpp"
#include "runtime/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/panic_records.hpp"
#include "shell/states.hpp"
#include "updater/exec_restarter.hpp"
#include "updater/updater.hpp"

namespace {

using velmo::Json;

constexpr std::size_t kCallDepth = 1 << 20;

std::mutex g_output;  // one line at a time on standard output; guards g_events_printed
std::condition_variable g_event_printed;
std::uint64_t g_events_printed = 0;

template <class J>
void print_line(const J& line) {
  const std::lock_guard hold(g_output);
  std::cout << velmo::to_compact_json(line) << std::endl;
}

template <class J>
void print_event(std::string_view label, std::string_view name, const J& payload) {
  J line;
  line["event"] = name;
  line["label"] = label;
  line["payload"] = payload;
  print_line(line);
  const std::lock_guard hold(g_output);
  ++g_events_printed;
  g_event_printed.notify_all();
}

bool await_events(std::uint64_t count) {
  std::unique_lock hold(g_output);
  return g_event_printed.wait_for(hold, std::chrono::seconds(10), [&] { return g_events_printed >= count; });
}

class HeadlessApp final : public velmo::framework::AppHandle {
 public:
  velmo::Result<void> emit(std::string_view label, std::string_view name, const Json& payload) override {
    print_event(label, name, payload);
    return {};
  }
  velmo::Result<void> emit_ordered(std::string_view label, std::string_view name,
                                   const velmo::OrderedJson& payload) override {
    print_event(label, name, payload);
    return {};
  }
  void reveal_main_window() override {}
  velmo::Result<void> open_url(std::string_view url) override {
    print_line(Json{{"opened", url}});
    return {};
  }
  // Nothing here runs the GLib main context, so work handed to the main thread waits unrun.
  velmo::framework::MainThreadExecutor main_thread() override { return velmo::framework::MainThreadExecutor(m_main); }
  velmo::Result<void> set_tray_menu(std::string_view, std::vector<velmo::framework::TrayMenuEntry>) override {
    return velmo::Error{"there is no tray"};
  }
  velmo::Result<void> set_tray_tooltip(std::string_view, std::string_view) override {
    return velmo::Error{"there is no tray"};
  }
  // No window: the badge has nowhere to show, which is no failure.
  velmo::Result<void> set_badge(std::string_view, std::uint64_t, const velmo::framework::BadgeOverlay&) override {
    return {};
  }

 private:
  std::shared_ptr<velmo::framework::MainThreadQueue> m_main = std::make_shared<velmo::framework::MainThreadQueue>();
};

// Waits for the one answer of a call.
class Answer final : public velmo::shell::Responder {
 public:
  void resolve(std::string json_text) override {
    finish({{"ok", velmo::OrderedJson::parse(json_text, nullptr, false)}});
  }
  void reject(Json error) override { finish({{"err", std::move(error)}}); }
  velmo::OrderedJson wait() {
    std::unique_lock hold(m_mutex);
    m_done.wait(hold, [&] { return m_line.has_value(); });
    return *m_line;
  }

 private:
  void finish(velmo::OrderedJson line) {
    const std::lock_guard hold(m_mutex);
    m_line = std::move(line);
    m_done.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_done;
  std::optional<velmo::OrderedJson> m_line;
};

}  // namespace

int main(int argc, char** argv) {
  velmo::mark_main_thread();
  auto context = velmo::config::generated_context();
  auto client_options = velmo::api_proxy::api_client_options(context.version);
  auto updater_options = velmo::updater::updater_client_options(context.version);
  auto install_target = velmo::updater::running_executable().value_or(std::filesystem::path());
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    if (value != nullptr && option == "--ca-file") {
      client_options.ca_file = value;
      updater_options.ca_file = value;
    } else if (value != nullptr && option == "--connect-to") {
      client_options.connect_to.emplace_back(value);
      updater_options.connect_to.emplace_back(value);
    } else if (value != nullptr && option == "--updater-pubkey") {
      context.updater_pubkey = value;
      context.plugins["updater"]["pubkey"] = context.updater_pubkey;
    } else if (value != nullptr && option == "--install-target") {
      install_target = value;
    } else {
      std::cerr << "usage: velmo-invoke [--ca-file FILE] [--connect-to HOST:PORT:ADDR:PORT]... [--updater-pubkey KEY]"
                   " [--install-target FILE]\n";
      return 2;
    }
  }
  const auto folders = velmo::platform::resolve_folders(context.app_id);
  if (folders.local_data) velmo::shell::install_panic_hook(*folders.local_data, context.version);

  velmo::runtime::Runtime runtime;
  auto engine = std::make_unique<velmo::net::Engine>(runtime.io());
  velmo::framework::StateRegistry states;
  velmo::shell::register_start_states(states);
  velmo::shell::register_setup_states(states, folders, context,
                                      std::make_shared<velmo::net::Client>(*engine, std::move(client_options)));
  states.manage(std::make_shared<velmo::updater::Updater>(
      *engine, std::move(updater_options), std::move(install_target),
      std::make_shared<velmo::updater::ExecRestarter>(std::vector<std::string>(argv, argv + argc))));
  velmo::shell::remove_opened_attachments(folders);
  states.manage(std::make_shared<velmo::shell::TrayState>());

  HeadlessApp app;
  velmo::shell::CommandEnv env{states, app, runtime, context, folders};

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // The bridge parses a call without a tight depth bound; the dispatcher's argument decoding is
    // where deep values are refused, so this runner must let them through to it.
    auto call = velmo::parse_json(line, kCallDepth);
    if (call && call->is_object() && call->contains("await_events") && (*call)["await_events"].is_number_unsigned()) {
      const auto count = (*call)["await_events"].get<std::uint64_t>();
      if (await_events(count))
        print_line(Json{{"awaited", count}});
      else
        print_line(Json{{"err", "the events did not come"}});
      continue;
    }
    if (!call || !call->is_object() || !call->contains("cmd") || !(*call)["cmd"].is_string()) {
      print_line(Json{{"err", "a call is {\"cmd\": name, \"args\": {...}}"}});
      continue;
    }
    auto answer = std::make_shared<Answer>();
    const std::string name = (*call)["cmd"].get<std::string>();
    Json args = call->contains("args") ? std::move((*call)["args"]) : Json::object();  // a copy would recurse
    if (!velmo::shell::invoke_handler({name, std::move(args), answer}, env)) {
      print_line(Json{{"err", "Command " + name + " not found"}});
      continue;
    }
    print_line(answer->wait());
  }
  velmo::realtime::close_all(*states.state<velmo::realtime::RealtimeConnections>(), std::chrono::seconds(3));
  engine.reset();  // before the runtime its calls complete onto
  runtime.stop();
  return 0;
}
