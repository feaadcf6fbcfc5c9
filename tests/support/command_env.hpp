#pragma once

#include <memory>

#include "shell/dispatcher.hpp"
#include "shell/shell_state.hpp"
#include "support/fake_app.hpp"

namespace velmo::testing {

// Everything a command routine may reach, in memory: the shell's settings registered, a recording
// desktop, a small runtime, an empty context and no folders.
struct TestCommandEnv {
  TestCommandEnv() { states.manage(std::make_shared<shell::ShellState>()); }

  framework::StateRegistry states;
  FakeApp app;
  runtime::Runtime runtime{1, 1};
  config::Context context;
  platform::Folders folders;
  shell::CommandEnv env{states, app, runtime, context, folders};
};

}  // namespace velmo::testing
