#pragma once

#include <string>
#include <vector>

#include "updater/updater.hpp"

namespace velmo::updater {

// Restarts by executing the new program in this process with the arguments it was started with,
// so that it keeps the process's place (its parent, its terminal). Every descriptor but the three
// standard ones is closed on the exec: the new program opens its own sockets and files.
class ExecRestarter final : public Restarter {
 public:
  // `arguments` as the program was started, the program's name first.
  explicit ExecRestarter(std::vector<std::string> arguments) : m_arguments(std::move(arguments)) {}
  Error restart(const std::filesystem::path& executable) override;

 private:
  const std::vector<std::string> m_arguments;
};

}  // namespace velmo::updater
