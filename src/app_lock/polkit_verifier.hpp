#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app_lock/user_verifier.hpp"

namespace velmo::app_lock {

// The action our policy file declares (allow_active = auth_self): "<app id>.unlock".
std::string unlock_action_id(std::string_view app_id);

// The programs of polkit the verifier runs. Fixed when the verifier is made, never from input.
struct PolkitPrograms {
  std::filesystem::path pkcheck = "/usr/bin/pkcheck";
  std::filesystem::path pkaction = "/usr/bin/pkaction";
};

// User verification through polkit: the user authenticates as themselves for our own action, in
// the session's authentication agent. Available when pkcheck is there and polkit knows the action.
// Runs the programs directly (no shell) with fixed arguments; nothing the page sends reaches them.
class PolkitVerifier final : public UserVerifier {
 public:
  explicit PolkitVerifier(std::string action_id, PolkitPrograms programs = {});

  // Runs `pkaction --action-id <id>`; blocks briefly.
  bool available() override;
  // Runs `pkcheck --action-id <id> --process <pid>,<start time>,<uid> --allow-user-interaction`
  // for this process and waits for it. Authorized: true; not authorized or dismissed: false; a
  // failed check: its diagnostic text.
  Result<bool> verify() override;

 private:
  std::string m_action_id;
  PolkitPrograms m_programs;
};

}  // namespace velmo::app_lock
