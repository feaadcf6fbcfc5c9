#include "tray/main_tray.hpp"
#include "base/log.hpp"


#include "i18n/translate.hpp"
#include "tray/status_notifier.hpp"

namespace velmo::tray {

bool install_main_tray(framework::Application& app) {
  StatusNotifierOptions options;
  options.id = app.context().app_id;
  options.title = i18n::translate("app.name");
  options.tooltip = options.title;
  options.icon = app.context().icon;
  options.menu = build_tray_menu({});
  options.on_icon_event = [&app](TrayIconEvent event) { on_tray_icon_event(app.handle(), event); };
  options.on_menu_event = [&app](std::string_view id) {
    on_tray_menu_event(TrayTargets{app.handle(), app.states(), [&app](int code) { app.exit(code); }}, id);
  };
  auto made = StatusNotifierTray::create(std::move(options));
  if (!made.ok()) {
    log_error("no tray: ", made.error().message);
    return false;
  }
  app.add_tray(std::string(kMainTrayId), made.release_value());
  return true;
}

}  // namespace velmo::tray
