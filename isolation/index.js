(() => {
  // The only names a page call may carry past this frame: the program's commands, grouped by
  // feature, and the two event subscription calls. Everything else is sent on renamed, so that
  // the permission check refuses it.
  const allowed = new Set([
    // events
    "plugin:event|listen", "plugin:event|unlisten",
    // shell
    "get_close_to_tray", "set_close_to_tray", "log_csp_violation", "open_web_page",
    "take_panic_reports", "take_pending_links", "mail_handler_status", "mail_handler_request",
    // secret storage and app lock
    "secret_storage_status", "secret_storage_choose", "secret_storage_unlock",
    "store_token", "get_token", "clear_token",
    "app_lock_status", "app_lock_configure", "app_lock_unlock",
    // local mail store
    "cache_open", "cache_close", "cache_cursor_get", "cache_cursor_set",
    "cache_contacts_put", "cache_contacts_search", "cache_contacts_delete",
    "cache_usage", "cache_trim", "cache_queries_load", "cache_queries_save",
    "outbox_send_put", "outbox_send_list", "outbox_send_claim", "outbox_send_update",
    "outbox_send_take", "outbox_send_recover",
    "outbox_intents_load", "outbox_intents_save", "outbox_intent_state",
    "outbox_problem_put", "outbox_problem_list", "outbox_problem_delete",
    // service connection
    "api_fetch", "api_fetch_cancel", "session_refresh", "oauth_sign_in", "oauth_cancel",
    "realtime_open", "realtime_send", "realtime_close",
    // desktop integration
    "notify_show", "notify_take_clicks", "notify_permission", "badge_update",
    "attachment_open", "attachment_save", "update_check", "update_install",
    "mail_frame_open", "mail_frame_close",
  ]);

  window.__VELMO_ISOLATION_HOOK__ = (payload) => {
    if (allowed.has(payload.cmd)) return payload;
    console.error("Isolation refused an IPC call: " + payload.cmd);
    return { ...payload, cmd: "isolation_refused" };
  };
})();
