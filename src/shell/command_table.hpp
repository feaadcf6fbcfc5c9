/*
 * Holds the fixed list of commands the page can call, with the way each one runs, and the lookup
 * from a name to its position. That position is the key the rest of the dispatcher works with:
 * HandlerTable has one slot per entry and finds it through match_command, both when a routine is
 * registered and when a call arrives. Adding a command means a new row, the new array size, and a
 * routine registered under the same name and kind.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmo::shell {

// Must agree with the type of the registered routine, which HandlerTable::add verifies. An
// Immediate command runs on the calling thread and holds it until the answer is given; a Task is a
// coroutine spawned on the runtime, so it suits work that waits.
enum class Runs : std::uint8_t { Immediate, Task };

// The name is a view, so it must refer to storage that lasts as long as the table; string literals
// do.
struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// The 58 commands, in ascending order of name. The permission tables and the isolation frame's
// allowlist are built from this list.
inline constexpr std::array<CommandInfo, 58> kCommands{{
    {"api_fetch", Runs::Task},
    {"api_fetch_cancel", Runs::Immediate},
    {"app_lock_configure", Runs::Task},
    {"app_lock_status", Runs::Task},
    {"app_lock_unlock", Runs::Task},
    {"attachment_open", Runs::Task},
    {"attachment_save", Runs::Task},
    {"badge_update", Runs::Immediate},
    {"cache_close", Runs::Task},
    {"cache_contacts_delete", Runs::Task},
    {"cache_contacts_put", Runs::Task},
    {"cache_contacts_search", Runs::Task},
    {"cache_cursor_get", Runs::Task},
    {"cache_cursor_set", Runs::Task},
    {"cache_open", Runs::Task},
    {"cache_queries_load", Runs::Task},
    {"cache_queries_save", Runs::Task},
    {"cache_trim", Runs::Task},
    {"cache_usage", Runs::Task},
    {"clear_token", Runs::Task},
    {"get_close_to_tray", Runs::Immediate},
    {"get_token", Runs::Task},
    {"log_csp_violation", Runs::Immediate},
    {"mail_frame_close", Runs::Immediate},
    {"mail_frame_open", Runs::Immediate},
    {"mail_handler_request", Runs::Immediate},
    {"mail_handler_status", Runs::Immediate},
    {"notify_permission", Runs::Task},
    {"notify_show", Runs::Immediate},
    {"notify_take_clicks", Runs::Immediate},
    {"oauth_cancel", Runs::Immediate},
    {"oauth_sign_in", Runs::Task},
    {"open_web_page", Runs::Immediate},
    {"outbox_intent_state", Runs::Task},
    {"outbox_intents_load", Runs::Task},
    {"outbox_intents_save", Runs::Task},
    {"outbox_problem_delete", Runs::Task},
    {"outbox_problem_list", Runs::Task},
    {"outbox_problem_put", Runs::Task},
    {"outbox_send_claim", Runs::Task},
    {"outbox_send_list", Runs::Task},
    {"outbox_send_put", Runs::Task},
    {"outbox_send_recover", Runs::Task},
    {"outbox_send_take", Runs::Task},
    {"outbox_send_update", Runs::Task},
    {"realtime_close", Runs::Immediate},
    {"realtime_open", Runs::Task},
    {"realtime_send", Runs::Immediate},
    {"secret_storage_choose", Runs::Task},
    {"secret_storage_status", Runs::Task},
    {"secret_storage_unlock", Runs::Task},
    {"session_refresh", Runs::Task},
    {"set_close_to_tray", Runs::Immediate},
    {"store_token", Runs::Task},
    {"take_panic_reports", Runs::Immediate},
    {"take_pending_links", Runs::Immediate},
    {"update_check", Runs::Task},
    {"update_install", Runs::Task},
}};

// The index into kCommands of the command called exactly `name` (byte for byte, case-sensitive),
// or nothing. Allocates nothing: one branch on the length, then the names of that length.
std::optional<std::size_t> match_command(std::string_view name);

}  // namespace velmo::shell
