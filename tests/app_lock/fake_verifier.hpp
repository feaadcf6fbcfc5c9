#pragma once

#include <deque>
#include <string>

#include "app_lock/user_verifier.hpp"

namespace velmo::testing {

// A verifier whose availability is set by the test and whose prompts answer from a queue (true
// when it runs dry). Counts the prompts shown.
class FakeVerifier final : public app_lock::UserVerifier {
 public:
  bool available() override { return is_available; }
  Result<bool> verify() override {
    ++prompts;
    if (answers.empty()) return true;
    const Prompt answer = answers.front();
    answers.pop_front();
    if (answer.error) return Error{answer.error};
    return answer.confirmed;
  }

  // What one prompt answers: the user's decision, or a failure of the system.
  struct Prompt {
    bool confirmed = true;
    const char* error = nullptr;
  };

  bool is_available = true;
  std::deque<Prompt> answers;
  int prompts = 0;
};

}  // namespace velmo::testing
