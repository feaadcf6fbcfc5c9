#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop_core/main_thread.hpp"

namespace velmo::framework {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request of a private URI scheme, as the page's web view made it.
struct SchemeRequest {
  std::string web_view_label;  // empty for a view the framework did not make
  std::string uri;
  std::string method;
  HeaderList headers;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;  // "" leaves it to the headers
  HeaderList headers;
  std::string body;
};

// Answers one scheme request, once. May be moved to and finished on any thread; the answer is
// handed to the web view on the main thread. Dropped unfinished, it answers 500 "no answer".
// Finished off the main thread after the loop has ended, the answer is dropped and the request
// leaked, as the main-thread rule says.
class SchemeResponder {
 public:
  struct Pending;  // the request, owned; released only on the main thread
  SchemeResponder(std::unique_ptr<Pending> pending, MainThreadExecutor main);
  SchemeResponder(SchemeResponder&&) noexcept;
  SchemeResponder& operator=(SchemeResponder&&) noexcept;
  ~SchemeResponder();

  void respond(SchemeResponse response);
  bool finished() const { return m_pending == nullptr; }

 private:
  void finish(SchemeResponse response) noexcept;

  std::unique_ptr<Pending> m_pending;
  MainThreadExecutor m_main;
};

using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

}  // namespace velmo::framework
