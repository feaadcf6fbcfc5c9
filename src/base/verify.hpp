#pragma once

#include <source_location>
#include <string_view>

namespace velmo {

// Stops the program: our own bug, never the world's. Runs the installed fatal hook (crash
// records) first, then aborts.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// The hook that `fatal` and `std::terminate` run before the process ends. One per process,
// installed by set-up; it must not throw.
using FatalHook = void (*)(std::string_view message, const std::source_location& where) noexcept;
void set_fatal_hook(FatalHook hook) noexcept;

// Records this thread as the main (GTK) thread.
void mark_main_thread() noexcept;
bool on_main_thread() noexcept;

}  // namespace velmo

#define VELMO_VERIFY(cond)                                         \
  do {                                                             \
    if (!(cond)) ::velmo::fatal("internal check failed: " #cond); \
  } while (0)

#define VELMO_ASSERT_MAIN_THREAD() VELMO_VERIFY(::velmo::on_main_thread())
