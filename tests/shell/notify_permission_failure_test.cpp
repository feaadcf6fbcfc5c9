// The permission command when the work inside it fails. Its own program: the failure is an
// allocation that fails on the blocking pool, made by replacing the global allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/command_env.hpp"

namespace {

std::atomic<boost::asio::thread_pool*> failing_pool{nullptr};

// The next allocation on `failing_pool`'s threads fails, once.
void* allocate(std::size_t size) {
  auto* pool = failing_pool.load();
  if (pool != nullptr && pool->get_executor().running_in_this_thread() &&
      failing_pool.compare_exchange_strong(pool, nullptr))
    throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

namespace {

TEST(NotifyPermission, AFailureInsideAnswersUnknown) {
  velmo::testing::TestCommandEnv env;
  failing_pool = &env.runtime.blocking_pool();
  EXPECT_EQ(env.call("notify_permission"), R"(ok:"unknown")");
  EXPECT_EQ(failing_pool.load(), nullptr) << "nothing failed";
  EXPECT_EQ(env.call("notify_permission"), R"(ok:"unknown")");
}

}  // namespace
