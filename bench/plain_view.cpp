// The reference the program's start, memory and bridge are measured against: a plain WebKitGTK
// program with one window, a page from a custom scheme and a script-message handler that echoes.
// Same settings as the program's view (software rendering, console on standard output) and
// nothing else: no isolation frame, no seal, no policy. Its page times the same calls as the
// program's stand-in page and prints them in the same form, prefixed "plain probe".
// Run by bench/side_by_side.cpp; by hand: xvfb-run -a build/bench/plain_view
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kScheme = "plain";

constexpr const char* kPage = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Plain</title></head>
<body><main id="root">plain view</main>
<script>
(async () => {
  console.info("plain probe page: loaded");
  const handler = window.webkit.messageHandlers.plain;
  const invoke = (value) => handler.postMessage(value);
  const times = [];
  for (let i = 0; i < 100; i++) {
    const started = performance.now();
    await invoke("tiny");
    times.push(performance.now() - started);
  }
  times.sort((a, b) => a - b);
  const calls = 500;
  const tinyStarted = performance.now();
  for (let i = 0; i < calls; i++) await invoke("tiny");
  const tiny = (performance.now() - tinyStarted) / calls;
  const big = "x".repeat(1 << 20);
  const bigTimes = [];
  for (let i = 0; i < 5; i++) {
    const started = performance.now();
    await invoke(big);
    bigTimes.push(performance.now() - started);
  }
  const first = bigTimes[0];
  bigTimes.sort((a, b) => a - b);
  const bigCalls = 20;
  const bigStarted = performance.now();
  for (let i = 0; i < bigCalls; i++) await invoke(big);
  const bigMean = (performance.now() - bigStarted) / bigCalls;
  const ms = (value) => value.toFixed(2);
  console.info(`plain probe round trip: p50 ${ms(times[49])} ms, p99 ${ms(times[98])} ms, 1 MiB ${ms(first)} ms, ` +
               `tiny mean ${ms(tiny)} ms, 1 MiB median ${ms(bigTimes[2])} ms, 1 MiB mean ${ms(bigMean)} ms`);
  console.info("plain probes done");
})();
</script></body></html>
)html";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

// Reads the argument as any handler must, then answers: the value itself when short, else its
// length (the program's 1 MiB command answers null; echoing a megabyte back would cost twice).
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  const std::size_t length = std::strlen(text);
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* answer =
      length <= 64 ? jsc_value_new_string(context, text) : jsc_value_new_number(context, static_cast<double>(length));
  g_free(text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, &serve, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "plain", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::plain", G_CALLBACK(&on_message), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);  // the program's main window: its surface costs the same
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, (std::string(kScheme) + "://localhost/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(content);
  return 0;
}
