#include "framework/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.hpp"
#include "base/verify.hpp"
#include "framework/application_handle.hpp"
#include "framework/opener.hpp"
#include "framework/scheme_server.hpp"
#include "platform/folders.hpp"

namespace velmo::framework {
namespace {

constexpr std::string_view kFreezeScript = "Object.freeze(Object.prototype);";

void set_default_icon(const config::Icon& icon) {
  const auto expected = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != expected) return;
  const GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  auto pixbuf = adopt(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
  gtk_window_set_default_icon(pixbuf.get());
}

std::optional<WindowStateFile> window_state_file(const std::string& app_id) {
  const auto roaming = platform::resolve_folders(app_id).roaming;
  if (!roaming) return std::nullopt;
  return WindowStateFile(*roaming / kWindowStateFile);
}

}  // namespace

// Leading slashes are dropped before one is added, so "index.html" and "//index.html" give the
// same address.
std::string app_url(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(page);
}

Application::Application(AppBuilder&& builder, config::Context context, std::shared_ptr<MainThreadQueue> queue,
                         std::unique_ptr<InstanceListener> instance)
    : m_context(std::move(context)),
      m_states(std::move(builder.m_states)),
      m_queue(std::move(queue)),
      m_schemes(std::make_unique<SchemeServer>(
          m_context, main_thread(), [this](WebKitWebView* view) { return label_of(view); },
          [this](ChannelMessage message, ChannelReply reply) {
            if (!m_invoke) return reply.reject("no command handler is installed");
            m_invoke(std::move(message), std::move(reply));
          })),
      m_invoke(std::move(builder.m_invoke)),
      m_page_load(std::move(builder.m_page_load)),
      m_window_event(std::move(builder.m_window_event)),
      m_setup(std::move(builder.m_setup)),
      m_opener(builder.m_opener),
      m_instance(std::move(instance)),
      m_handle(std::make_unique<ApplicationHandle>(*this, std::move(builder.m_main_window_reveal))) {
  for (auto& [name, handler] : builder.m_schemes) m_schemes->add(std::move(name), std::move(handler));
  if (builder.m_window_state) {
    if (auto file = window_state_file(m_context.app_id)) m_window_states = std::move(*file);
  }
}

Application::~Application() {
  m_instance.reset();  // no later start may hand over once the queue is closed
  m_queue->close();
  m_windows.clear();
}

Result<void> Application::start() {
  m_schemes->register_all();
  if (m_context.icon) set_default_icon(*m_context.icon);
  return {};
}

int Application::run() {
  VELMO_ASSERT_MAIN_THREAD();
  VELMO_VERIFY(!m_ran);
  m_ran = true;
  // First in line: a later start handed over while the loop was starting waits for the set-up.
  (void)m_queue->post_first([this] {
    try {
      run_setup();
    } catch (...) {
      fatal("Failed to setup app: the set-up step threw");
    }
  });
  if (!m_exit_before_run) gtk_main();
  for (const auto& [label, window] : m_windows) m_window_states.record(label, window->geometry());
  m_window_states.save();
  m_instance.reset();
  m_queue->close();
  m_windows.clear();
  return m_exit_code.load();
}

void Application::exit(int code) {
  m_exit_code.store(code);
  (void)run_on_main_thread(main_thread(), [this] {
    if (gtk_main_level() > 0) {
      gtk_main_quit();
    } else {
      m_exit_before_run = true;
    }
  });
}

bool Application::post(MainThreadWork work) {
  return m_queue->post(std::move(work));
}

AppHandle& Application::handle() {
  return *m_handle;
}

void Application::run_setup() {
  if (m_setup) {
    auto done = m_setup(*this);
    if (!done.ok()) fatal("Failed to setup app: " + done.error().message);
  }
  for (const auto& config : m_context.windows) {
    if (!config.create) continue;
    if (auto made = create_window(config); !made.ok()) fatal("Failed to setup app: " + made.error().message);
  }
}

std::vector<PageScript> Application::page_scripts() const {
  const std::string app_pages = std::string(kAppOrigin) + "/*";
  std::vector<PageScript> scripts;
  if (uses_isolation(m_context)) {
    const auto& scheme = m_context.isolation.scheme;
    scripts.push_back({isolation_bootstrap_script(scheme + "://localhost", config::kIsolationFrameStyle,
                                                  config::kIsolationFrameElementId),
                       PageScript::Frames::Top, app_pages});
    // The channel key goes only into frames of the isolation scheme; the page never sees it.
    scripts.push_back(
        {channel_key_script(m_context.isolation.channel_key.bytes()), PageScript::Frames::All, scheme + "://*/*"});
  } else {
    scripts.push_back({std::string(bootstrap_script()), PageScript::Frames::Top, app_pages});
  }
  if (m_context.freeze_prototype) scripts.push_back({std::string(kFreezeScript), PageScript::Frames::Top, app_pages});
  return scripts;
}

Result<Window*> Application::create_window(const config::WindowConfig& config, WebViewHooks hooks) {
  VELMO_ASSERT_MAIN_THREAD();
  if (config.label.empty()) return Error{"a window needs a label"};
  if (m_windows.contains(config.label)) return Error{"a window labelled " + config.label + " exists already"};

  const WindowParts parts{page_scripts(), &m_menu_bar, m_window_states.saved(config.label)};
  auto window = VELMO_TRY(Window::create(*this, config, std::move(hooks), parts));
  auto* made = window.get();
  {
    std::lock_guard lock(m_labels_mutex);
    m_labels.insert(config.label);
  }
  m_windows.emplace(config.label, std::move(window));
  return made;
}

// The pointer is valid until the window is removed from the map, so look it up again in later work
// instead of storing it.
Window* Application::window(std::string_view label) {
  VELMO_ASSERT_MAIN_THREAD();
  const auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : it->second.get();
}

void Application::reveal_window(std::string_view label) {
  (void)run_on_main_thread(main_thread(), [this, label = std::string(label)] {
    if (auto* window = this->window(label)) {
      window->unminimize();
      window->show();
      window->focus();
    }
  });
}

// Read while a window is being created, so windows that exist already keep what they have.
void Application::set_menu_bar(MenuBarFactory factory) {
  VELMO_ASSERT_MAIN_THREAD();
  m_menu_bar = std::move(factory);
}

void Application::add_tray(std::string id, std::unique_ptr<TrayIcon> tray) {
  VELMO_ASSERT_MAIN_THREAD();
  // An id already in use gets the new icon, and the previous one is destroyed.
  m_trays[std::move(id)] = std::move(tray);
}

TrayIcon* Application::tray(std::string_view id) {
  VELMO_ASSERT_MAIN_THREAD();
  const auto it = m_trays.find(id);
  return it == m_trays.end() ? nullptr : it->second.get();
}

Result<void> Application::emit(std::string_view label, std::string_view name, const Json& payload) {
  return emit_text(label, name, to_compact_json(payload));
}

Result<void> Application::emit_ordered(std::string_view label, std::string_view name, const OrderedJson& payload) {
  return emit_text(label, name, to_compact_json(payload));
}

Result<void> Application::emit_text(std::string_view label, std::string_view name, std::string payload_text) {
  {
    // Checked here too, so that a caller on another thread learns of a missing view at once.
    std::lock_guard lock(m_labels_mutex);
    if (!m_labels.contains(label)) return Error{"no web view is labelled " + std::string(label)};
  }
  return run_on_main_thread(main_thread(),
                            [this, label = std::string(label), script = event_script(name, payload_text)] {
                              return emit_now(label, script);
                            });
}

Result<void> Application::emit_now(std::string_view label, const std::string& script) {
  auto* target = window(label);
  if (target == nullptr) return Error{"no web view is labelled " + std::string(label)};
  // Tests the page the view shows now, not the one it was created with. The slash matters, because
  // a longer host name that begins with the same text would match without it.
  if (!target->uri().starts_with(std::string(kAppOrigin) + "/"))
    return Error{"the page of " + std::string(label) + " cannot receive events"};
  // No completion callback is given, so an error thrown by the script is not reported.
  webkit_web_view_evaluate_javascript(target->web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

Result<void> Application::open_url(std::string_view url) {
  if (!m_opener) return Error{"the opener is not enabled"};
  return open_with_default_program(url);
}

// Compares addresses, and gives an empty label for a view that is not in the map.
std::string Application::label_of(const void* web_view) const {
  for (const auto& [label, window] : m_windows)
    if (window->web_view() == web_view) return label;
  return {};
}

void Application::page_loaded(Window& window, const PageLoadEvent& event) {
  for (const auto& handler : m_page_load) handler(window, event);
}

bool Application::close_requested(Window& window) {
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  // Later handlers still run after one has prevented the close. The geometry is saved only if the
  // close goes ahead, while the window still exists.
  for (const auto& handler : m_window_event) handler(window, event);
  if (event.close_prevented()) return false;
  save_window_state(window);
  return true;
}

void Application::window_destroyed(Window& window) {
  {
    // The label goes at once, so an emit from another thread fails from here on, although the
    // Window object lives until the queued work runs.
    std::lock_guard lock(m_labels_mutex);
    m_labels.erase(window.label());
  }
  // Dropped later: we are inside the window's own signal emission.
  (void)post([this, label = window.label(), gone = &window] {
    // The old pointer is compared but not dereferenced, so a different window under the same label
    // is left alone.
    const auto it = m_windows.find(label);
    if (it == m_windows.end() || it->second.get() != gone) return;
    m_windows.erase(it);
    // Hidden windows count as well, so the program ends when the last one is destroyed, not when
    // none is visible.
    if (m_windows.empty()) exit(0);
  });
}

void Application::save_window_state(const Window& window) {
  m_window_states.record(window.label(), window.geometry());
  m_window_states.save();
}

void Application::handle_message(Window&, ChannelMessage message, ChannelReply reply) {
  // Without a handler the page gets a rejection instead of waiting for a reply that nobody would
  // send.
  if (!m_invoke) return reply.reject("no command handler is installed");
  m_invoke(std::move(message), std::move(reply));
}

}  // namespace velmo::framework
