// The shell's own commands. All are immediate: they run on the main thread and keep to short work.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/gobject_ptr.hpp"
#include "desktop_core/shell_state.hpp"
#include "links/pending_links.hpp"
#include "shell/command.hpp"
#include "shell/panic_records.hpp"
#include "url/origin_rules.hpp"

namespace velmo::shell {
namespace {

Result<OrderedJson> get_close_to_tray(NoArgs&, CommandEnv& env) {
  auto& settings = env.state<ShellState>();
  const std::lock_guard hold(settings.mutex);
  return OrderedJson(settings.close_to_tray);
}

// The system's reason at the end of a file error ("<step> <path>: <reason>"): the answer reaches
// the page, which must not see the user's folders.
std::string system_reason(const std::string& message) {
  const auto colon = message.rfind(": ");
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

struct SetCloseToTray {
  bool enabled;
};
Result<SetCloseToTray> read_set_close_to_tray(CommandArgs& args) {
  SetCloseToTray call;
  call.enabled = VELMO_TRY(args.boolean("enabled"));
  return call;
}

// The flag changes only once the file holds it, so the two always agree.
Result<OrderedJson> set_close_to_tray(SetCloseToTray& call, CommandEnv& env) {
  auto& settings = env.state<ShellState>();
  const std::lock_guard hold(settings.mutex);
  if (const auto& path = settings.settings_path) {
    auto saved = write_file_atomic(*path, settings_text(call.enabled), path->parent_path() / "shell-settings.json.tmp");
    if (!saved.ok()) return Error{"could not save settings: " + system_reason(saved.error().message)};
  }
  settings.close_to_tray = call.enabled;
  return OrderedJson(nullptr);
}

// The page's policy-violation reports are accepted and dropped: they may quote page content.
struct CspReport {
  Json report;
};
Result<CspReport> read_csp_report(CommandArgs& args) {
  CspReport call;
  call.report = VELMO_TRY(args.taken("report"));
  return call;
}
Result<OrderedJson> log_csp_violation(CspReport&, CommandEnv&) {
  return OrderedJson(nullptr);
}

// The service's web pages the program opens in the browser, by exact path.
constexpr std::string_view kWebPages[] = {"/",         "/login",      "/setup",       "/terms",
                                          "/reset",    "/get-app",    "/privacy",     "/support",
                                          "/settings", "/onboarding", "/help/access", "/account/setup"};

struct OpenWebPage {
  std::string url;
};
Result<OpenWebPage> read_open_web_page(CommandArgs& args) {
  OpenWebPage call;
  call.url = VELMO_TRY(args.text("url"));
  return call;
}

Result<OrderedJson> open_web_page(OpenWebPage& call, CommandEnv& env) {
  auto parsed = url::parse(call.url);
  if (!parsed.ok()) return Error{"not a URL"};
  const auto& url = parsed.value();
  if (!url::is_service_origin(url, env.context.service_origin)) return Error{"not a page the app opens"};
  const auto path = url.pathname();
  if (path.find("..") != std::string_view::npos) return Error{"not a page the app opens"};
  const bool listed = std::find(std::begin(kWebPages), std::end(kWebPages), path) != std::end(kWebPages);
  if (!listed && path.rfind("/settings/", 0) != 0) return Error{"not a page the app opens"};
  VELMO_TRY(env.app.open_url(url.href()));
  return OrderedJson(nullptr);
}

Result<OrderedJson> take_panic_reports(NoArgs&, CommandEnv& env) {
  if (!env.folders.local_data) return OrderedJson::array();
  const auto file = *env.folders.local_data / "panics.json";
  const auto records = read_panic_records(file);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  OrderedJson list = OrderedJson::array();
  for (const auto& record : records) list.push_back(write_panic_record(record));
  return list;
}

Result<OrderedJson> take_pending_links(NoArgs&, CommandEnv& env) {
  return OrderedJson(links::take_pending_links(env.state<links::PendingLinks>()));
}

std::string desktop_entry_id(const config::Context& context) {
  return context.app_id + ".desktop";
}

Result<OrderedJson> mail_handler_status(NoArgs&, CommandEnv& env) {
  const auto handler = adopt(g_app_info_get_default_for_uri_scheme("mailto"));
  const char* id = handler ? g_app_info_get_id(handler.get()) : nullptr;
  const bool is_default = id != nullptr && desktop_entry_id(env.context) == id;
  return OrderedJson{{"isDefault", is_default}};
}

// There is no settings page to send the user to here: the request makes our desktop entry the
// default mailto handler directly.
Result<OrderedJson> mail_handler_request(NoArgs&, CommandEnv& env) {
  const auto id = desktop_entry_id(env.context);
  const auto entry = adopt(g_desktop_app_info_new(id.c_str()));
  if (!entry) return Error{"the desktop entry " + id + " is not installed"};
  GError* raw = nullptr;
  const bool set = g_app_info_set_as_default_for_type(G_APP_INFO(entry.get()), "x-scheme-handler/mailto", &raw);
  const GErrorPtr error(raw);
  if (!set) return Error{error ? error->message : "could not set the default mail handler"};
  return OrderedJson(nullptr);
}

}  // namespace

void add_shell_commands(HandlerTable& table) {
  table.add("get_close_to_tray", &on_main_thread<no_args, get_close_to_tray>);
  table.add("set_close_to_tray", &on_main_thread<read_set_close_to_tray, set_close_to_tray>);
  table.add("log_csp_violation", &on_main_thread<read_csp_report, log_csp_violation>);
  table.add("open_web_page", &on_main_thread<read_open_web_page, open_web_page>);
  table.add("take_panic_reports", &on_main_thread<no_args, take_panic_reports>);
  table.add("take_pending_links", &on_main_thread<no_args, take_pending_links>);
  table.add("mail_handler_status", &on_main_thread<no_args, mail_handler_status>);
  table.add("mail_handler_request", &on_main_thread<no_args, mail_handler_request>);
}

}  // namespace velmo::shell
