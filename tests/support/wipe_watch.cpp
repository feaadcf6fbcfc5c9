#include "support/wipe_watch.hpp"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace velmo::testing {
namespace {

// Static storage: the marker itself must not live on the heap it is searched in.
char g_marker[256];
std::size_t g_marker_size = 0;
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_found{0};

void inspect(void* p) noexcept {
  if (p == nullptr || !g_armed.load(std::memory_order_acquire)) return;
  const std::size_t size = malloc_usable_size(p);
  if (memmem(p, size, g_marker, g_marker_size) != nullptr) g_found.fetch_add(1);
}

// While armed, a new block starts zeroed: malloc may hand back memory that the C library's own
// free() gave up unwatched (curl's buffers), and its stale bytes are not ours to have wiped.
void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (g_armed.load(std::memory_order_acquire)) memset(p, 0, malloc_usable_size(p));
  return p;
}

void release(void* p) noexcept {
  inspect(p);
  std::free(p);
}

}  // namespace

void arm_wipe_watch(std::string_view marker) {
  g_marker_size = marker.size() < sizeof g_marker ? marker.size() : sizeof g_marker;
  memcpy(g_marker, marker.data(), g_marker_size);
  g_found = 0;
  g_armed = true;
}

std::size_t disarm_wipe_watch() {
  g_armed = false;
  return g_found.load();
}

}  // namespace velmo::testing

// Replacements of the global allocation functions, paired so that malloc and free always match
// (the aligned forms are left to the library: they pair among themselves).
void* operator new(std::size_t size) {
  return velmo::testing::allocate(size);
}
void* operator new[](std::size_t size) {
  return velmo::testing::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  velmo::testing::release(p);
}
void operator delete[](void* p) noexcept {
  velmo::testing::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  velmo::testing::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  velmo::testing::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  velmo::testing::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  velmo::testing::release(p);
}
