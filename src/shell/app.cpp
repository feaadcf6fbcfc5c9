#include "shell/app.hpp"
#include "base/log.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "api_proxy/api_proxy.hpp"
#include "base/verify.hpp"
#include "framework/app_scheme.hpp"
#include "framework/application.hpp"
#include "framework/application_handle.hpp"
#include "image_proxy/mail_images.hpp"
#include "links/pending_links.hpp"
#include "menu/menu_bar.hpp"
#include "net/engine.hpp"
#include "platform/folders.hpp"
#include "realtime/connections.hpp"
#include "shell/bridge.hpp"
#include "shell/dispatcher.hpp"
#include "shell/mail_frame_scheme.hpp"
#include "shell/mail_image_scheme.hpp"
#include "shell/panic_records.hpp"
#include "shell/states.hpp"
#include "shell/tray_state.hpp"
#include "tray/main_tray.hpp"
#include "updater/exec_restarter.hpp"
#include "updater/updater.hpp"
#include "window/main_window.hpp"

namespace velmo::shell {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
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
  framework::Window* window() { return m_app.window(window::kMainLabel); }
  framework::Application& m_app;
};

// What lives as long as the application besides the framework's own objects.
struct Shell {
  runtime::Runtime runtime;
  std::unique_ptr<net::Engine> engine;                   // completes onto the runtime: stopped before it
  std::unique_ptr<image_proxy::MailImages> mail_images;  // its client fetches on the engine
  platform::Folders folders;
  framework::Application* app = nullptr;
  std::unique_ptr<CommandEnv> env;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<FrameworkMainWindow> main_window;
  TestSeams seams;
};

Shell& shell() {
  static Shell* instance = new Shell();  // never destroyed: detached threads may still reach it
  return *instance;
}

// The framework's channel answer as the bridge sees it.
class ChannelBridgeReply final : public BridgeReply {
 public:
  explicit ChannelBridgeReply(framework::ChannelReply reply) : m_reply(std::move(reply)) {}
  void resolve_json(std::string json_text) override { m_reply.resolve_json(std::move(json_text)); }
  void reject(std::string error) override { m_reply.reject(error); }

 private:
  framework::ChannelReply m_reply;
};

// Reveals at once on the main thread (so the once-only reveals that follow see the flag), else
// there soon.
void reveal_main_window() {
  auto& s = shell();
  if (s.app == nullptr) return;
  (void)framework::run_on_main_thread(s.app->main_thread(), [] { window::reveal_main_window(*shell().main_window); });
}

void on_second_instance(std::vector<std::string> args, std::string /*working_folder*/) {
  auto& s = shell();
  s.app->handle().reveal_main_window();
  auto* pending = s.app->state<links::PendingLinks>();
  links::deliver_links(*pending, links::links_from_args(args),
                       [&](const Json& payload) { return s.app->emit(window::kMainLabel, "links://open", payload); });
}

void on_page_load(framework::Window& window, const framework::PageLoadEvent& event) {
  if (window.label() != window::kMainLabel) return;
  if (event.kind == framework::PageLoadEvent::Kind::Finished)
    window::reveal_main_window_once(*shell().main_window);
  else
    window::main_page_load_started(shell().app->states());
}

void on_main_window_close(framework::Window& window, framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEvent::Kind::CloseRequested || window.label() != window::kMainLabel) return;
  if (!window::close_hides_main_window(shell().app->states())) return;
  event.prevent_close();
  window.hide();
}

// The one-time set-up, on the main thread when the loop is ready.
Result<void> setup_app(framework::Application& app) {
  auto& s = shell();
  const auto& context = app.context();

  if (s.folders.local_data) install_panic_hook(*s.folders.local_data, context.version);

  s.engine = std::make_unique<net::Engine>();
  auto api_options = api_proxy::api_client_options(context.version);
  api_options.ca_file = s.seams.api_ca_file;
  api_options.connect_to = s.seams.api_connect_to;
  register_setup_states(app, s.folders, context, std::make_shared<net::Client>(*s.engine, std::move(api_options)));
  s.mail_images = std::make_unique<image_proxy::MailImages>(s.runtime, [] {
    auto& s = shell();
    return std::make_unique<image_proxy::ImageClient>(*s.engine, s.runtime.blocking_pool(),
                                                      image_proxy::ImageClientOptions{});
  });
  app.manage(
      std::make_shared<updater::Updater>(*s.engine, updater::updater_client_options(context.version),
                                         updater::running_executable().value_or(std::filesystem::path()),
                                         std::make_shared<updater::ExecRestarter>(framework::process_arguments())));
  remove_opened_attachments(s.folders);

  menu::build_app_menu(app, [&app](std::string_view id) { menu::on_menu_action(app.handle(), id); });

  const auto* main = context.window(window::kMainLabel);
  if (main == nullptr) fatal("the built-in configuration must define the main window");
  framework::WebViewHooks hooks;
  hooks.navigation = [](std::string_view uri) { return window::is_internal_uri(uri, framework::kAppScheme); };
  hooks.new_window = [&app](std::string_view uri) { window::open_external_link(uri, app.handle(), app.states()); };
  auto created = app.create_window(*main, std::move(hooks));
  if (!created.ok()) return created.release_error();

  try {
    std::thread([] {
      std::this_thread::sleep_for(kRevealFallback);
      auto* app = shell().app;
      if (app != nullptr) app->post([] { window::reveal_main_window_once(*shell().main_window); });
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }

  auto tray_state = std::make_shared<TrayState>();
  tray_state->tray_created = tray::install_main_tray(app);
  app.manage(tray_state);

  const auto args = framework::process_arguments();
  links::deliver_links(*app.state<links::PendingLinks>(), links::links_from_args(args),
                       [&](const Json& payload) { return app.emit(window::kMainLabel, "links://open", payload); });
  return {};
}

// Builds the context on a thread of its own with a large stack; nothing when that thread failed.
std::optional<config::Context> build_context() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  struct Job {
    std::optional<config::Context> context;
  } job;
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attributes,
      [](void* raw) -> void* {
        pthread_setname_np(pthread_self(), "context");
        try {
          static_cast<Job*>(raw)->context.emplace(config::generated_context());
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

[[noreturn]] void run(TestSeams seams) {
  mark_main_thread();
  auto& s = shell();
  s.seams = std::move(seams);

  framework::AppBuilder builder;
  builder.single_instance(&on_second_instance).window_state().opener();
  register_start_states(builder);
  builder.register_scheme(
      "mailframe", [](const framework::SchemeRequest& request, framework::SchemeResponder responder) {
        serve_mail_frame_scheme(*shell().app->state<mail_frame::MailFrames>(), request, std::move(responder));
      });
  builder.register_scheme("mailimg", [](const framework::SchemeRequest& request, framework::SchemeResponder responder) {
    serve_mail_image_scheme(*shell().mail_images, request, std::move(responder));
  });
  builder.on_invoke([](framework::ChannelMessage message, framework::ChannelReply reply) {
    auto& s = shell();
    static_assert(kFrameRequestOrigin == framework::kIsolationRequestOrigin);
    const auto carrier = message.carrier == framework::ChannelCarrier::Bytes ? CallCarrier::Bytes : CallCarrier::Text;
    s.bridge->handle(*s.env,
                     BridgeCall{std::move(message.web_view_label), std::move(message.page_uri), std::move(message.body),
                                carrier, std::move(message.request_origin)},
                     std::make_shared<ChannelBridgeReply>(std::move(reply)));
  });
  builder.on_page_load(&on_page_load).on_window_event(&on_main_window_close).setup(&setup_app);

  auto context = build_context();
  if (!context) {
    log_error("the generated application context failed during creation");
    std::exit(101);
  }
  s.folders = platform::resolve_folders(context->app_id);

  s.bridge = std::make_unique<Bridge>(context->isolation.channel_key.bytes(), std::string(framework::kAppOrigin),
                                      &framework::last_isolation_epoch);
  auto built = std::move(builder).build(std::move(*context));
  if (!built.ok()) fatal("error while building the application: " + built.error().message);
  s.app = built.value().get();
  s.main_window = std::make_unique<FrameworkMainWindow>(*s.app);
  static_cast<framework::ApplicationHandle&>(s.app->handle()).set_main_window_reveal(&reveal_main_window);
  s.env.reset(new CommandEnv{s.app->states(), s.app->handle(), s.runtime, s.app->context(), s.folders});

  const int code = s.app->run();
  // Close frames go out while the runtime still runs; the closed events have no page to go to.
  if (auto* connections = s.app->state<realtime::RealtimeConnections>())
    realtime::close_all(*connections, std::chrono::seconds(3));
  s.engine.reset();  // stops and joins the HTTP thread; calls still running end as aborted
  // Tasks may still run on the runtime's threads; tearing down statics under them would race, and
  // what they write is safe against a stop at any point.
  std::fflush(nullptr);
  std::quick_exit(code);
}

}  // namespace velmo::shell
