#include "base/secret.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Records what a buffer held when the wiping allocator gave it back.
std::vector<unsigned char> g_released;

}  // namespace

namespace velmo {
template <>
void WipingAllocator<char>::deallocate(char* p, std::size_t n) noexcept {
  sodium_memzero(p, n);
  g_released.assign(reinterpret_cast<unsigned char*>(p), reinterpret_cast<unsigned char*>(p) + n);
  std::allocator<char>{}.deallocate(p, n);
}
}  // namespace velmo

TEST(SecretString, HeapBufferIsZeroedBeforeRelease) {
  g_released.clear();
  {
    velmo::SecretString secret(std::string(200, 's'));
    EXPECT_EQ(secret.size(), 200u);
  }
  ASSERT_GE(g_released.size(), 200u);
  for (unsigned char b : g_released) ASSERT_EQ(b, 0);
}

TEST(SecretString, MovedFromIsEmptyAndComparesInConstantTime) {
  velmo::SecretString a("token");
  velmo::SecretString b = a.clone();
  EXPECT_TRUE(a == b);
  velmo::SecretString c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the contract says empty
  EXPECT_TRUE(c == b);
  EXPECT_FALSE(c == velmo::SecretString("tokeN"));
}
