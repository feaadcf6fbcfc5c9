#pragma once

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "config/context.hpp"
#include "desktop_core/main_thread.hpp"
#include "framework/channel.hpp"
#include "framework/content_policy.hpp"
#include "framework/scheme.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebView WebKitWebView;

namespace velmo::framework {

// True when the context carries an isolation frame: calls then go through its private scheme.
bool uses_isolation(const config::Context& context);

// The path of `uri` when its host is "localhost"; nothing for any other host or a URI that does
// not parse. The path stays percent-encoded, as the asset table's keys are.
std::optional<std::string> localhost_path(const char* uri);

// Serves the application's URI schemes to WebKit: the application scheme from the asset table,
// the isolation frame's scheme (its files, and the calls it posts to kIsolationCallPath, handed to
// `on_call` as ChannelCarrier::Bytes messages), and the private schemes the builder registered. Lives on the main
// thread as long as the process: WebKit keeps the registrations, and pointers to this, for good.
class SchemeServer {
 public:
  // Names the view of a request: its window's label, "" for a view the framework did not make.
  using LabelOf = std::function<std::string(WebKitWebView*)>;

  // `context` must outlive the server.
  SchemeServer(const config::Context& context, MainThreadExecutor main, LabelOf label_of, InvokeHandler on_call);
  SchemeServer(const SchemeServer&) = delete;
  SchemeServer& operator=(const SchemeServer&) = delete;

  // Before `register_all`. `name` must not be the application scheme.
  void add(std::string name, SchemeHandler handler);
  // Registers every scheme with the default web context, secure and CORS-enabled, so that pages get
  // a secure context (crypto.subtle) and may frame one another, and module scripts load. Once.
  void register_all();

 private:
  struct Entry {
    SchemeServer* server;
    std::string name;
    SchemeHandler handler;
  };
  static void app_scheme_trampoline(WebKitURISchemeRequest* request, void* self) noexcept;
  static void isolation_scheme_trampoline(WebKitURISchemeRequest* request, void* self) noexcept;
  static void scheme_trampoline(WebKitURISchemeRequest* request, void* entry) noexcept;
  void serve_app_scheme(WebKitURISchemeRequest* request);
  void serve_isolation_scheme(WebKitURISchemeRequest* request);
  void serve_call(WebKitURISchemeRequest* request);
  void serve_scheme(Entry& entry, WebKitURISchemeRequest* request);
  SchemeResponder responder_for(WebKitURISchemeRequest* request) const;

  const config::Context& m_context;
  MainThreadExecutor m_main;
  LabelOf m_label_of;
  InvokeHandler m_on_call;
  std::list<Entry> m_schemes;      // stable addresses: WebKit holds pointers to the entries
  PageInjection m_page_injection;  // inline content put into every page of the application scheme
};

}  // namespace velmo::framework
