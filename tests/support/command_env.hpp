#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "desktop_core/shell_state.hpp"
#include "shell/dispatcher.hpp"
#include "support/fake_app.hpp"

namespace velmo::testing {

// Keeps the one answer of a call, as "ok:<compact JSON text>" or "err:<text>". Not test-framework
// bound: the benchmarks use it too.
class RecordedAnswer : public shell::Responder {
 public:
  void resolve(std::string text) override { finish("ok:" + text); }
  void reject(Json error) override { finish("err:" + error.get<std::string>()); }
  std::string wait() {
    std::unique_lock hold(m_mutex);
    m_done.wait(hold, [&] { return !m_text.empty(); });
    return m_text;
  }

 private:
  void finish(std::string text) {
    const std::lock_guard hold(m_mutex);
    m_text = m_text.empty() ? std::move(text) : "answered twice";  // shows in the comparison
    m_done.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_done;
  std::string m_text;
};

// Everything a command routine may reach, in memory: the shell's settings registered, a recording
// desktop, a small runtime, an empty context and no folders.
struct TestCommandEnv {
  TestCommandEnv() { states.manage(std::make_shared<shell::ShellState>()); }

  // Calls `name` through the real dispatcher and waits for its answer; "unhandled" for a name that
  // is not a command.
  std::string call(std::string name, Json payload = Json::object()) {
    auto answer = std::make_shared<RecordedAnswer>();
    if (!shell::invoke_handler({std::move(name), std::move(payload), answer}, env)) return "unhandled";
    return answer->wait();
  }

  framework::StateRegistry states;
  FakeApp app;
  runtime::Runtime runtime{1, 1};
  config::Context context;
  platform::Folders folders;
  shell::CommandEnv env{states, app, runtime, context, folders};
};

}  // namespace velmo::testing
