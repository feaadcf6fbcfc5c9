#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace velmo::testing {

// Iterates the default main context until `done()` holds or `limit` has passed; false on time-out.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmo::testing
