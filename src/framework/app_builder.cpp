#include "framework/application.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include "base/log.hpp"
#include "base/verify.hpp"
#include "platform/folders.hpp"

namespace velmo::framework {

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

AppBuilder& AppBuilder::main_window_reveal(std::function<void()> reveal) {
  m_anything_registered = true;
  m_main_window_reveal = std::move(reveal);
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
  std::unique_ptr<Application> app(
      new Application(std::move(*this), std::move(context), std::move(queue), std::move(listener)));
  VELMO_TRY(app->start());
  return app;
}

}  // namespace velmo::framework
