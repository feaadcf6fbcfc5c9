#include "shell/app.hpp"
#include "base/log.hpp"

#include <boost/asio/steady_timer.hpp>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "api_proxy/api_proxy.hpp"
#include "base/verify.hpp"
#include "config/main_label.hpp"
#include "desktop_core/tray_state.hpp"
#include "framework/app_scheme.hpp"
#include "framework/application.hpp"
#include "image_proxy/image_proxy.hpp"
#include "links/pending_links.hpp"
#include "menu/menu_bar.hpp"
#include "net/engine.hpp"
#include "platform/folders.hpp"
#include "realtime/connections.hpp"
#include "shell/bridge.hpp"
#include "shell/dispatcher.hpp"
#include "shell/image_proxy_scheme.hpp"
#include "shell/mail_frame_scheme.hpp"
#include "shell/panic_records.hpp"
#include "shell/states.hpp"
#include "tray/main_tray.hpp"
#include "updater/exec_restarter.hpp"
#include "updater/updater.hpp"
#include "window/main_window.hpp"

namespace velmo::shell {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;
// How long after set-up the window may stay hidden when its page has not finished loading.
constexpr auto kRevealFallback = std::chrono::seconds(3);

// The main window as the reveal rules see it. Main thread.
class FrameworkMainWindow final : public window::MainWindowControl {
 public:
  explicit FrameworkMainWindow(framework::Application& app) : m_app(app) {}
  bool exists() override { return window() != nullptr; }
  void unminimize() override { window()->unminimize(); }
  void show() override { window()->show(); }
  void focus() override { window()->focus(); }

 private:
  framework::Window* window() { return m_app.window(config::kMainLabel); }
  framework::Application& m_app;
};

// The framework's channel answer as the dispatcher's responder.
class ChannelResponder final : public Responder {
 public:
  explicit ChannelResponder(framework::ChannelReply reply) : m_reply(std::move(reply)) {}
  void resolve(std::string json_text) override { m_reply.resolve_json(std::move(json_text)); }
  void reject(Json error) override {
    m_reply.reject(error.is_string() ? error.get_ref<const std::string&>() : to_compact_json(error));
  }

 private:
  framework::ChannelReply m_reply;
};

// The running program: the application and everything that lives as long as it. Made once, by
// run, on the main thread; the handlers it gives the framework reach it through `this`.
class Program {
 public:
  // Configures the application, builds the context and the application. Ends the process when
  // the context fails (101), when a running instance took this start over (0), or with a fatal
  // error when the application cannot be built.
  explicit Program(TestSeams seams);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the main loop, then ends what must end while the process still runs. The loop's exit code.
  int run();

 private:
  framework::AppBuilder configure();
  Result<void> setup(framework::Application& app);
  void reveal_main_window();
  void on_second_instance(const std::vector<std::string>& args);
  void on_page_load(framework::Window& window, const framework::PageLoadEvent& event);
  void on_main_window_close(framework::Window& window, framework::WindowEvent& event);

  // In the order they are made; the program is never destroyed (see run).
  TestSeams m_seams;
  runtime::Runtime m_runtime;
  platform::Folders m_folders;
  std::unique_ptr<Bridge> m_bridge;
  std::unique_ptr<framework::Application> m_app;
  std::unique_ptr<FrameworkMainWindow> m_main_window;
  window::RevealRecord m_reveal;
  std::unique_ptr<CommandEnv> m_env;
  // Made by set-up.
  std::unique_ptr<net::Engine> m_engine;                   // completes onto the runtime: stopped before it
  std::unique_ptr<image_proxy::ImageProxy> m_image_proxy;  // its client fetches on the engine
  asio::steady_timer m_reveal_fallback{m_runtime.io()};    // waits on the runtime, reveals on the main thread
};

// Builds the context on a thread of its own whose stack is fixed at 8 MiB, so that building it
// never depends on the main thread's stack limit (`ulimit -s`); today it needs under 9 KiB
// (measured). Nothing when building it threw.
std::optional<config::Context> build_context() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  std::optional<config::Context> context;
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attributes,
      [](void* out) -> void* {
        pthread_setname_np(pthread_self(), "context");
        try {
          static_cast<std::optional<config::Context>*>(out)->emplace(config::generated_context());
        } catch (...) {  // reported by the caller as a failed context; must not unwind the thread
        }
        return nullptr;
      },
      &context);
  pthread_attr_destroy(&attributes);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return context;
}

Program::Program(TestSeams seams) : m_seams(std::move(seams)) {
  auto builder = configure();

  auto context = build_context();
  if (!context) {
    log_error("the generated application context failed during creation");
    std::exit(101);
  }
  m_folders = platform::resolve_folders(context->app_id);
  m_bridge = std::make_unique<Bridge>(context->isolation.channel_key.bytes(), std::string(framework::kAppOrigin),
                                      &framework::last_isolation_epoch);

  auto built = std::move(builder).build(std::move(*context));
  if (!built.ok()) fatal("error while building the application: " + built.error().message);
  m_app = built.release_value();
  m_main_window = std::make_unique<FrameworkMainWindow>(*m_app);
  m_env.reset(new CommandEnv{m_app->states(), m_app->handle(), m_runtime, m_app->context(), m_folders});
}

framework::AppBuilder Program::configure() {
  framework::AppBuilder builder;
  builder
      .single_instance([this](std::vector<std::string> args, std::string /*working_folder*/) {
        on_second_instance(args);
      })
      .window_state()
      .opener()
      .main_window_reveal([this] { reveal_main_window(); });
  register_start_states(builder);
  builder.register_scheme("mailframe",
                          [this](const framework::SchemeRequest& request, framework::SchemeResponder responder) {
                            serve_mail_frame_scheme(*m_app->state<mail_frame::MailFrames>(), request,
                                                    std::move(responder));
                          });
  builder.register_scheme("mailimg",
                          [this](const framework::SchemeRequest& request, framework::SchemeResponder responder) {
                            serve_image_proxy_scheme(*m_image_proxy, request, std::move(responder));
                          });
  builder.on_invoke([this](framework::ChannelMessage message, framework::ChannelReply reply) {
    m_bridge->handle(*m_env, std::move(message), std::make_shared<ChannelResponder>(std::move(reply)));
  });
  builder
      .on_page_load([this](framework::Window& window, const framework::PageLoadEvent& event) {
        on_page_load(window, event);
      })
      .on_window_event(
          [this](framework::Window& window, framework::WindowEvent& event) { on_main_window_close(window, event); })
      .setup([this](framework::Application& app) { return setup(app); });
  return builder;
}

int Program::run() {
  const int code = m_app->run();
  // Close frames go out while the runtime still runs; the closed events have no page to go to.
  if (auto* connections = m_app->state<realtime::RealtimeConnections>())
    realtime::close_all(*connections, std::chrono::seconds(3));
  m_engine.reset();  // leaves curl's sockets and timer; calls still running end as cancelled
  return code;
}

// The one-time set-up, on the main thread when the loop is ready.
Result<void> Program::setup(framework::Application& app) {
  const auto& context = app.context();

  if (m_folders.local_data) install_panic_hook(*m_folders.local_data, context.version);

  m_engine = std::make_unique<net::Engine>(m_runtime.io());
  auto api_options = api_proxy::api_client_options(context.version);
  api_options.ca_file = m_seams.api_ca_file;
  api_options.connect_to = m_seams.api_connect_to;
  register_setup_states(app, m_folders, context, std::make_shared<net::Client>(*m_engine, std::move(api_options)));
  m_image_proxy = std::make_unique<image_proxy::ImageProxy>(m_runtime, [this] {
    return std::make_unique<image_proxy::ImageClient>(*m_engine, m_runtime.blocking_pool(),
                                                      image_proxy::ImageClientOptions{});
  });
  app.manage(
      std::make_shared<updater::Updater>(*m_engine, updater::updater_client_options(context.version),
                                         updater::running_executable().value_or(std::filesystem::path()),
                                         std::make_shared<updater::ExecRestarter>(framework::process_arguments())));
  remove_opened_attachments(m_folders);

  menu::build_app_menu(app, [&app](std::string_view id) { menu::on_menu_action(app.handle(), id); });

  const auto* main = context.window(config::kMainLabel);
  if (main == nullptr) fatal("the built-in configuration must define the main window");
  framework::WebViewHooks hooks;
  hooks.navigation = [](std::string_view uri) { return window::is_internal_uri(uri, framework::kAppScheme); };
  hooks.new_window = [&app](std::string_view uri) { window::open_external_link(uri, app.handle(), app.states()); };
  auto created = app.create_window(*main, std::move(hooks));
  if (!created.ok()) return created.release_error();

  window::start_reveal_fallback(m_reveal_fallback, kRevealFallback, m_app->main_thread(), *m_main_window, m_reveal);

  auto tray_state = std::make_shared<TrayState>();
  tray_state->tray_created = tray::install_main_tray(app);
  app.manage(tray_state);

  const auto args = framework::process_arguments();
  links::deliver_links(*app.state<links::PendingLinks>(), links::links_from_args(args),
                       [&](const Json& payload) { return app.emit(config::kMainLabel, "links://open", payload); });
  return {};
}

// Reveals at once on the main thread (so the once-only reveals that follow see the flag), else
// there soon. Any thread: the framework's handle calls it for the tray, the menu and notifications.
void Program::reveal_main_window() {
  (void)framework::run_on_main_thread(m_app->main_thread(),
                                      [this] { window::reveal_main_window(*m_main_window, m_reveal); });
}

void Program::on_second_instance(const std::vector<std::string>& args) {
  window::reveal_main_window(*m_main_window, m_reveal);
  auto* pending = m_app->state<links::PendingLinks>();
  links::deliver_links(*pending, links::links_from_args(args),
                       [&](const Json& payload) { return m_app->emit(config::kMainLabel, "links://open", payload); });
}

void Program::on_page_load(framework::Window& window, const framework::PageLoadEvent& event) {
  if (window.label() != config::kMainLabel) return;
  if (event.kind == framework::PageLoadEvent::Kind::Finished)
    window::reveal_main_window_once(*m_main_window, m_reveal);
  else
    window::main_page_load_started(m_app->states());
}

void Program::on_main_window_close(framework::Window& window, framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEvent::Kind::CloseRequested || window.label() != config::kMainLabel) return;
  if (!window::close_hides_main_window(m_app->states())) return;
  event.prevent_close();
  window.hide();
}

}  // namespace

[[noreturn]] void run(TestSeams seams) {
  mark_main_thread();
  // Never destroyed: quick_exit ends the process without unwinding this frame. Tasks may still run
  // on the runtime's threads and reach the states, the engine's clients and the command
  // environment; joining them could wait out a blocking call (a secret-store prompt, a database
  // step), and destroying what they use under them would race. What they write is safe against a
  // stop at any point.
  Program program(std::move(seams));
  const int code = program.run();
  std::fflush(nullptr);
  std::quick_exit(code);
}

}  // namespace velmo::shell
