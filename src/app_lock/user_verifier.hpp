#pragma once

#include "base/result.hpp"

namespace velmo::app_lock {

// The system's confirmation that the person at the computer is the signed-in user: what the app
// lock asks before it is turned on and before the cover is lifted. Calls block (a prompt waits for
// the user, with no time limit): run them on the blocking pool. Safe to call from several threads.
class UserVerifier {
 public:
  virtual ~UserVerifier() = default;

  // Whether a confirmation can be asked for now. Never fails: any fault is "not available".
  virtual bool available() = 0;

  // Shows the prompt: true when the user confirmed, false for any other outcome (dismissed, failed,
  // refused); an error text when the system could not be asked at all.
  virtual Result<bool> verify() = 0;
};

}  // namespace velmo::app_lock
