/*
 * Ends the process on a failed internal check and remembers which thread is the main one, both
 * through process-wide atomics.
 */
#include "base/verify.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velmo {
namespace {
std::atomic<FatalHook> g_hook{nullptr};
// A default id matches no running thread, so on_main_thread() answers false everywhere until
// mark_main_thread() has run.
std::atomic<std::thread::id> g_main_thread{};
}  // namespace

void set_fatal_hook(FatalHook hook) noexcept { g_hook.store(hook); }

[[noreturn]] void fatal(std::string_view message, std::source_location where) {
  if (auto hook = g_hook.load()) hook(message, where);
  std::fprintf(stderr, "fatal: %.*s at %s:%u\n", static_cast<int>(message.size()), message.data(), where.file_name(),
               static_cast<unsigned>(where.line()));
  std::abort();
}

void mark_main_thread() noexcept { g_main_thread.store(std::this_thread::get_id()); }
bool on_main_thread() noexcept { return g_main_thread.load() == std::this_thread::get_id(); }

}  // namespace velmo
