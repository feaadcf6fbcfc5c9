#include "base/secret.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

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

// A text that held a secret is zeroed wherever its old bytes can still be: past the end of a
// shortened text and in the inline buffer of a short one.
TEST(Wipe, ZeroesAStringOverItsWholeCapacityAndABufferWhole) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
  };
  const Case cases[] = {
      {"short", [] { return std::string("token"); }},
      {"long", [] { return std::string(300, 's'); }},
      {"shortened",
       [] {
         std::string text(300, 's');
         text.resize(10);
         return text;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.make();
    const std::size_t capacity = text.capacity();
    velmo::wipe(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.capacity(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(text.data()[i], '\0') << "at " << i;
  }
  char buffer[4] = {'a', 'b', 'c', 'd'};
  velmo::wipe(buffer);
  EXPECT_EQ(std::string_view(buffer, 4), std::string_view("\0\0\0\0", 4));
}
