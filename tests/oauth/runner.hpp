#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "support/private_home.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

// Runs one sign-in through the headless command runner, whose opener prints the URL it is given.
namespace velmo::testing {

inline std::unique_ptr<Program> start_runner(const TempDir& home, const std::string& authorize_url) {
  const auto calls = home / "calls.jsonl";
  std::ofstream(calls) << R"({"cmd":"oauth_sign_in","args":{"authorizeUrl":")" << authorize_url << "\"}}\n";
  return std::make_unique<Program>(
      "/bin/sh", std::vector<std::string>{"-c", "exec " VELMO_INVOKE " < '" + calls.string() + "'"},
      private_home_environment(home.path(), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}));
}

// The URL the runner's opener was given; empty when none came.
inline std::string opened_url(Program& runner) {
  const auto line = parse_json(runner.wait_for("{\"opened\":"));
  if (!line || !line->is_object() || !(*line)["opened"].is_string()) return "";
  return (*line)["opened"].get<std::string>();
}

}  // namespace velmo::testing
