/*
 * Keeps the process's fatal hook and main-thread id in atomics, so one thread may set them while
 * others read.
 */
#include "base/verify.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace velmo {
namespace {
std::atomic<FatalHook> g_hook{nullptr};
std::atomic<std::thread::id> g_main_thread{};
}  // namespace

void set_fatal_hook(FatalHook hook) noexcept { g_hook.store(hook); }

[[noreturn]] void fatal(std::string_view message, std::source_location where) {
  if (auto hook = g_hook.load()) hook(message, where);
  log_error("fatal: ", message, " at ", where.file_name(), ":", std::to_string(where.line()));
  std::abort();
}

void mark_main_thread() noexcept { g_main_thread.store(std::this_thread::get_id()); }
// Before mark_main_thread has run, the stored id is the default one, which matches no running
// thread, so this answers false.
bool on_main_thread() noexcept { return g_main_thread.load() == std::this_thread::get_id(); }

}  // namespace velmo
