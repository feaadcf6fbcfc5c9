#include "framework/application.hpp"
#include "base/log.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "base/verify.hpp"
#include "framework/app_scheme.hpp"
#include "framework/application_handle.hpp"
#include "framework/main_thread.hpp"
#include "framework/opener.hpp"
#include "framework/scheme_internal.hpp"
#include "platform/folders.hpp"

namespace velmo::framework {
namespace {

constexpr std::string_view kFreezeScript = "Object.freeze(Object.prototype);";

void add_app_page_script(WebKitUserContentManager* content, std::string_view source) {
  const std::string text(source);
  const std::string pattern = std::string(kAppOrigin) + "/*";
  const char* const allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The channel key goes only into frames of the isolation scheme; the page never sees it.
void add_isolation_frame_script(WebKitUserContentManager* content, const std::string& scheme,
                                std::span<const unsigned char> key) {
  const std::string text = channel_key_script(key);
  const std::string pattern = scheme + "://*/*";
  const char* const allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void set_background(GtkWidget* window, WebKitWebView* view, const config::Rgb& colour) {
  const GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &rgba);
  auto css = adopt(gtk_css_provider_new());
  char rule[96];
  std::snprintf(rule, sizeof rule, "window { background-color: rgb(%u, %u, %u); }", unsigned(colour.r),
                unsigned(colour.g), unsigned(colour.b));
  gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void set_default_icon(const config::Icon& icon) {
  const auto expected = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != expected) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                icon.width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf.get());
}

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

SchemeResponder responder_for(WebKitURISchemeRequest* request, std::shared_ptr<MainThreadQueue> queue) {
  auto pending = std::make_unique<SchemeResponder::Pending>();
  pending->request = retain(request);
  return SchemeResponder(std::move(pending), std::move(queue));
}

}  // namespace

std::string app_url(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(page);
}

// ---- AppBuilder ----

AppBuilder::AppBuilder() : m_states(std::make_shared<StateRegistry>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler on_later_start) {
  VELMO_VERIFY(!m_anything_registered);  // a later start must not run anything of ours first
  m_anything_registered = true;
  m_single_instance = true;
  m_on_later_start = std::move(on_later_start);
  return *this;
}

AppBuilder& AppBuilder::window_state() {
  m_anything_registered = true;
  m_window_state = true;
  return *this;
}

AppBuilder& AppBuilder::opener() {
  m_anything_registered = true;
  m_opener = true;
  return *this;
}

AppBuilder& AppBuilder::register_scheme(std::string name, SchemeHandler handler) {
  VELMO_VERIFY(name != kAppScheme && !name.empty());
  m_anything_registered = true;
  m_schemes.emplace_back(std::move(name), std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::on_invoke(InvokeHandler handler) {
  m_anything_registered = true;
  m_invoke = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHandler handler) {
  m_anything_registered = true;
  m_page_load.push_back(std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  m_anything_registered = true;
  m_window_event.push_back(std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  m_anything_registered = true;
  m_setup = std::move(hook);
  return *this;
}

Result<std::unique_ptr<Application>> AppBuilder::build(config::Context context) {
  auto queue = std::make_shared<MainThreadQueue>();
  std::unique_ptr<InstanceListener> listener;
  if (m_single_instance) {
    const auto runtime = platform::resolve_folders(context.app_id).runtime;
    if (!runtime) {
      log_error("single instance: there is no runtime folder; running without it");
    } else {
      std::error_code ignored;
      InstanceMessage mine{process_arguments(), std::filesystem::current_path(ignored).string()};
      auto claim = claim_instance(*runtime, mine, [queue, handler = m_on_later_start](InstanceMessage message) {
        (void)queue->post([handler, message = std::move(message)]() mutable {
          if (handler) handler(std::move(message.args), std::move(message.working_folder));
        });
      });
      if (!claim.ok()) return Error{"single instance: " + claim.error().message};
      if (claim.value().role == InstanceRole::HandedOver) std::exit(0);
      listener = std::move(claim.value().listener);
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
  mark_main_thread();
  std::unique_ptr<Application> app(new Application(std::move(*this), std::move(context)));
  app->m_queue = std::move(queue);
  app->m_instance = std::move(listener);
  VELMO_TRY(app->start());
  return app;
}

// ---- Application ----

Application::Application(AppBuilder&& builder, config::Context context)
    : m_context(std::move(context)),
      m_states(std::move(builder.m_states)),
      m_invoke(std::move(builder.m_invoke)),
      m_page_load(std::move(builder.m_page_load)),
      m_window_event(std::move(builder.m_window_event)),
      m_setup(std::move(builder.m_setup)),
      m_opener(builder.m_opener),
      m_handle(std::make_unique<ApplicationHandle>(*this)) {
  for (auto& [name, handler] : builder.m_schemes) m_schemes.push_back(SchemeEntry{this, name, std::move(handler)});
  if (builder.m_window_state) {
    if (const auto roaming = platform::resolve_folders(m_context.app_id).roaming) {
      m_window_state_file = *roaming / kWindowStateFile;
      m_window_states = load_window_states(*m_window_state_file);
    }
  }
}

Application::~Application() {
  m_instance.reset();  // no later start may post once the queue is gone
  if (m_queue) m_queue->close();
  m_windows.clear();
}

Result<void> Application::start() {
  WebKitWebContext* web = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Secure, so that pages get a secure context (crypto.subtle) and may frame one another without
  // mixed-content refusals; CORS-enabled, so that module scripts load.
  const std::string app_scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  webkit_web_context_register_uri_scheme(web, app_scheme.c_str(), app_scheme_trampoline, this, nullptr);
  if (isolated()) {
    const auto& scheme = m_context.isolation.scheme;
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), isolation_scheme_trampoline, this, nullptr);
  }
  for (auto& entry : m_schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, entry.name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, entry.name.c_str());
    webkit_web_context_register_uri_scheme(web, entry.name.c_str(), scheme_trampoline, &entry, nullptr);
  }
  if (m_context.icon) set_default_icon(*m_context.icon);
  return {};
}

int Application::run() {
  VELMO_ASSERT_MAIN_THREAD();
  VELMO_VERIFY(!m_ran);
  m_ran = true;
  g_idle_add_full(G_PRIORITY_HIGH, setup_trampoline, this, nullptr);
  if (!m_exit_before_run) gtk_main();
  if (m_window_state_file) {
    for (const auto& [label, window] : m_windows) m_window_states[label] = window->geometry();
    if (auto saved = save_window_states(*m_window_state_file, m_window_states); !saved.ok())
      log_error("could not save the window state: ", saved.error().message);
  }
  m_instance.reset();
  m_queue->close();
  m_windows.clear();
  return m_exit_code.load();
}

void Application::exit(int code) {
  m_exit_code.store(code);
  if (!on_main_thread()) {
    (void)m_queue->post([] { gtk_main_quit(); });
    return;
  }
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    m_exit_before_run = true;
  }
}

bool Application::post(std::function<void()> work) { return m_queue->post(std::move(work)); }

AppHandle& Application::handle() { return *m_handle; }

int Application::setup_trampoline(void* self) noexcept {
  auto* app = static_cast<Application*>(self);
  try {
    app->run_setup();
  } catch (...) {
    fatal("Failed to setup app: the set-up step threw");
  }
  return G_SOURCE_REMOVE;
}

void Application::run_setup() {
  if (m_setup) {
    auto done = m_setup(*this);
    if (!done.ok()) fatal("Failed to setup app: " + done.error().message);
  }
  for (const auto& config : m_context.windows) {
    if (!config.create) continue;
    if (auto made = create_window(config); !made.ok())
      fatal("Failed to setup app: " + made.error().message);
  }
}

Result<Window*> Application::create_window(const config::WindowConfig& config, WebViewHooks hooks) {
  VELMO_ASSERT_MAIN_THREAD();
  if (config.label.empty()) return Error{"a window needs a label"};
  if (m_windows.contains(config.label)) return Error{"a window labelled " + config.label + " exists already"};

  std::unique_ptr<Window> window(new Window(*this, config.label, std::move(hooks)));
  window->m_content = adopt(webkit_user_content_manager_new());
  if (isolated()) {
    add_app_page_script(window->m_content.get(),
                        isolation_bootstrap_script(m_context.isolation.scheme + "://localhost",
                                                   config::kIsolationFrameStyle, config::kIsolationFrameElementId));
    add_isolation_frame_script(window->m_content.get(), m_context.isolation.scheme,
                               m_context.isolation.channel_key.bytes());
  } else {
    add_app_page_script(window->m_content.get(), bootstrap_script());
  }
  if (m_context.freeze_prototype) add_app_page_script(window->m_content.get(), kFreezeScript);
  const std::string channel(kChannelName);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(window->m_content.get(),
                                                                              channel.c_str(), nullptr))
    return Error{"the command channel cannot be registered"};

  auto settings = adopt(webkit_settings_new());
  // The software path costs a quarter less memory and loads as fast.
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A developer switch: the pages' console on standard output.
  if (const char* console = std::getenv("VELMO_WEB_CONSOLE"); console != nullptr && std::string_view(console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
  window->m_view = adopt(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                      webkit_web_context_get_default(), "user-content-manager",
                                                      window->m_content.get(), "settings", settings.get(), nullptr)));
  window->m_window = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  auto* gtk = GTK_WINDOW(window->m_window.get());
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(gtk), column);
  if (m_menu_bar) {
    if (auto bar = m_menu_bar(*window)) gtk_box_pack_start(GTK_BOX(column), bar.get(), FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(window->m_view.get()), TRUE, TRUE, 0);
  gtk_widget_show(column);
  gtk_window_set_title(gtk, config.title.c_str());
  set_background(window->m_window.get(), window->m_view.get(), config.background);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  window->m_position_known = GDK_IS_X11_DISPLAY(gtk_widget_get_display(window->m_window.get()));
  WindowGeometry geometry{config.width, config.height, std::nullopt, std::nullopt, false, false};
  if (const auto saved = saved_geometry(config.label)) {
    geometry = clamp_to_minimum(*saved, config.min_width, config.min_height);
    if (!window->m_position_known) geometry.x = geometry.y = std::nullopt;
  }
  if (geometry.width > 0 && geometry.height > 0) gtk_window_set_default_size(gtk, geometry.width, geometry.height);
  if (geometry.x && geometry.y) {
    gtk_window_move(gtk, *geometry.x, *geometry.y);
  } else if (config.center) {
    gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  }
  if (geometry.maximized) gtk_window_maximize(gtk);
  if (geometry.fullscreen) gtk_window_fullscreen(gtk);
  window->m_geometry = geometry;

  window->connect_signals();
  gtk_widget_show(GTK_WIDGET(window->m_view.get()));
  const bool has_scheme = config.url.find("://") != std::string::npos;
  const auto uri = has_scheme ? config.url : app_url(config.url);
  webkit_web_view_load_uri(window->m_view.get(), uri.c_str());
  if (config.visible) gtk_widget_show(window->m_window.get());

  auto* made = window.get();
  {
    std::lock_guard lock(m_labels_mutex);
    m_labels.insert(config.label);
  }
  m_windows.emplace(config.label, std::move(window));
  return made;
}

Window* Application::window(std::string_view label) {
  VELMO_ASSERT_MAIN_THREAD();
  const auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second.get();
}

void Application::reveal_window(std::string_view label) {
  auto reveal = [this, label = std::string(label)] {
    if (auto* window = this->window(label)) {
      window->unminimize();
      window->show();
      window->focus();
    }
  };
  if (on_main_thread()) return reveal();
  (void)post(std::move(reveal));
}

void Application::set_menu_bar(MenuBarFactory factory) {
  VELMO_ASSERT_MAIN_THREAD();
  m_menu_bar = std::move(factory);
}

void Application::add_tray(std::string id, std::unique_ptr<TrayIcon> tray) {
  VELMO_ASSERT_MAIN_THREAD();
  m_trays[std::move(id)] = std::move(tray);
}

TrayIcon* Application::tray(std::string_view id) {
  VELMO_ASSERT_MAIN_THREAD();
  const auto it = m_trays.find(id);
  return it == m_trays.end() ? nullptr : it->second.get();
}

Result<void> Application::emit(std::string_view label, std::string_view name, const Json& payload) {
  auto script = event_script(name, to_compact_json(payload));
  if (on_main_thread()) return emit_now(label, script);
  {
    std::lock_guard lock(m_labels_mutex);
    if (!m_labels.contains(label)) return Error{"no web view is labelled " + std::string(label)};
  }
  if (!post([this, label = std::string(label), script = std::move(script)] { (void)emit_now(label, script); }))
    return Error{"the application has ended"};
  return {};
}

Result<void> Application::emit_now(std::string_view label, const std::string& script) {
  auto* target = window(label);
  if (target == nullptr) return Error{"no web view is labelled " + std::string(label)};
  if (!target->uri().starts_with(std::string(kAppOrigin) + "/"))
    return Error{"the page of " + std::string(label) + " cannot receive events"};
  webkit_web_view_evaluate_javascript(target->web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

Result<void> Application::open_url(std::string_view url) {
  if (!m_opener) return Error{"the opener is not enabled"};
  return open_with_default_program(url);
}

std::string Application::label_of(const void* web_view) const {
  for (const auto& [label, window] : m_windows)
    if (window->web_view() == web_view) return label;
  return {};
}

void Application::app_scheme_trampoline(WebKitURISchemeRequest* request, void* self) noexcept {
  try {
    static_cast<Application*>(self)->serve_app_scheme(request);
  } catch (...) {
    log_error("framework: the application scheme failed");
  }
}

void Application::isolation_scheme_trampoline(WebKitURISchemeRequest* request, void* self) noexcept {
  try {
    static_cast<Application*>(self)->serve_isolation_scheme(request);
  } catch (...) {
    log_error("framework: the isolation scheme failed");
  }
}

void Application::scheme_trampoline(WebKitURISchemeRequest* request, void* entry) noexcept {
  auto* scheme = static_cast<SchemeEntry*>(entry);
  try {
    scheme->app->serve_scheme(*scheme, request);
  } catch (...) {
    log_error("framework: a scheme handler threw");  // its dropped responder has answered
  }
}

void Application::serve_isolation_scheme(WebKitURISchemeRequest* request) {
  auto responder = responder_for(request, m_queue);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  const bool ours = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                    std::string_view(g_uri_get_host(parsed)) == "localhost";
  const std::string key = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  if (!ours) return responder.respond(SchemeResponse{404, "text/plain", {}, "not found"});
  responder.respond(serve_isolation_asset(*m_context.isolation.assets, key));
}

void Application::serve_app_scheme(WebKitURISchemeRequest* request) {
  auto responder = responder_for(request, m_queue);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  const bool ours = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                    std::string_view(g_uri_get_host(parsed)) == "localhost" && m_context.assets != nullptr;
  const std::string key = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);
  if (!ours) return responder.respond(SchemeResponse{404, "text/plain", {}, "not found"});
  responder.respond(serve_asset(*m_context.assets, key, m_context.csp, m_context.isolation.scheme, m_page_injection));
}

void Application::serve_scheme(SchemeEntry& entry, WebKitURISchemeRequest* request) {
  SchemeRequest described{label_of(webkit_uri_scheme_request_get_web_view(request)),
                          webkit_uri_scheme_request_get_uri(request),
                          webkit_uri_scheme_request_get_http_method(request), request_headers(request)};
  entry.handler(described, responder_for(request, m_queue));
}

void Application::page_loaded(Window& window, const PageLoadEvent& event) {
  for (const auto& handler : m_page_load) handler(window, event);
}

bool Application::close_requested(Window& window) {
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  for (const auto& handler : m_window_event) handler(window, event);
  if (event.close_prevented()) return false;
  save_window_state(window);
  return true;
}

void Application::window_destroyed(Window& window) {
  {
    std::lock_guard lock(m_labels_mutex);
    m_labels.erase(window.label());
  }
  // Dropped later: we are inside the window's own signal emission.
  (void)post([this, label = window.label(), gone = &window] {
    const auto it = m_windows.find(label);
    if (it == m_windows.end() || it->second.get() != gone) return;
    m_windows.erase(it);
    if (m_windows.empty()) exit(0);
  });
}

void Application::save_window_state(const Window& window) {
  if (!m_window_state_file) return;
  m_window_states[window.label()] = window.geometry();
  if (auto saved = save_window_states(*m_window_state_file, m_window_states); !saved.ok())
    log_error("could not save the window state: ", saved.error().message);
}

std::optional<WindowGeometry> Application::saved_geometry(std::string_view label) const {
  const auto it = m_window_states.find(label);
  if (it == m_window_states.end()) return std::nullopt;
  return it->second;
}

void Application::handle_message(Window&, ChannelMessage message, ChannelReply reply) {
  if (!m_invoke) return reply.reject("no command handler is installed");
  m_invoke(std::move(message), std::move(reply));
}

}  // namespace velmo::framework
