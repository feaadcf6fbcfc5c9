// The callback's query carries the authorization code: reading it must leave no copy of the code
// in memory handed back to the heap. This program replaces the global allocation functions to
// look into every block as it is released.
#include <malloc.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "oauth/callback_http.hpp"

namespace {

// Longer than a string's inline buffer, so every copy of it goes through the heap.
constexpr std::string_view kCodeTail = "left-behind-0123456789abcdef";

std::atomic<bool> g_watching{false};
std::atomic<int> g_released_with_code{0};

void release(void* block) noexcept {
  if (block != nullptr && g_watching.load() &&
      memmem(block, malloc_usable_size(block), kCodeTail.data(), kCodeTail.size()) != nullptr)
    g_released_with_code.fetch_add(1);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* block) noexcept {
  release(block);
}
void operator delete[](void* block) noexcept {
  release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  release(block);
}

namespace {

TEST(CallbackRequest, LeavesNoCopyOfTheCodeBehind) {
  // Escapes and a "+" make every decoding step produce its own text.
  const std::string codes[] = {
      "plain-" + std::string(kCodeTail),
      "a%2Fb+c%3D-" + std::string(kCodeTail),
      "bad%FF%C3-" + std::string(kCodeTail),
  };
  for (const auto& code : codes) {
    SCOPED_TRACE(code);
    const std::string head = "GET /oauth/callback?state=s&code=" + code + "&error=e HTTP/1.1\r\nHost: x\r\n\r\n";
    g_released_with_code = 0;
    g_watching = true;
    bool read = false;
    {
      const auto request = velmo::oauth::read_callback_request(head);
      read = request && request->code && request->code->view().ends_with(kCodeTail);
    }
    g_watching = false;
    EXPECT_TRUE(read);
    EXPECT_EQ(g_released_with_code.load(), 0);
  }
}

}  // namespace
