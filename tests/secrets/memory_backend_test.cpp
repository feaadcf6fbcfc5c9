/*
 * Checks the in-memory secret storage from two sides: its answers for absent, replaced and removed
 * keys, and what its freed memory still contains. The second side uses a watch that is armed with
 * a marker text and counts freed buffers still holding it. The last test shows that the watch does
 * detect such a buffer, without which a count of zero would prove little.
 */
#include "secrets/memory_backend.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <string>

#include "support/wipe_watch.hpp"

namespace {

using velmo::secrets::MemoryBackend;

TEST(MemoryBackend, AbsentKeysReadAsNothingAndDeleteFine) {
  MemoryBackend backend;
  auto missing = backend.get("never-set");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());
  EXPECT_TRUE(backend.remove("never-set").ok());
  EXPECT_TRUE(backend.remove("never-set").ok());
}

TEST(MemoryBackend, SetReplacesGetCopiesAndKeysStayApart) {
  MemoryBackend backend;
  ASSERT_TRUE(backend.set("a", "first").ok());
  ASSERT_TRUE(backend.set("b", "other").ok());
  ASSERT_TRUE(backend.set("a", "second").ok());
  EXPECT_EQ(backend.get("a").value()->view(), "second");
  EXPECT_EQ(backend.get("b").value()->view(), "other");
  ASSERT_TRUE(backend.remove("a").ok());
  EXPECT_FALSE(backend.get("a").value().has_value());
  EXPECT_EQ(backend.get("b").value()->view(), "other");
}

// Replaced, removed and destroyed values reach the heap only as zeros, short (inline) values too.
TEST(MemoryBackend, ValuesAreWipedWhenReplacedRemovedOrDestroyed) {
  const std::string_view markers[] = {"short-9f3c1", "a-long-secret-value-marker-4be81d02f7a9c3e5d6b0"};
  for (const auto marker : markers) {
    SCOPED_TRACE(marker);
    velmo::testing::arm_wipe_watch(marker);
    {
      // The inner scope destroys the backend before the watch is disarmed. `kept` still holds the
      // marker then, so the destructor is tested too.
      MemoryBackend backend;
      ASSERT_TRUE(backend.set("replaced", marker).ok());
      ASSERT_TRUE(backend.set("replaced", "new value").ok());
      ASSERT_TRUE(backend.set("removed", marker).ok());
      ASSERT_TRUE(backend.remove("removed").ok());
      ASSERT_TRUE(backend.set("kept", marker).ok());
      // The copy handed out is a temporary that dies with this statement, so the watch covers it
      // as well.
      EXPECT_EQ(backend.get("kept").value()->view(), marker);
    }
    EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
  }
}

}  // namespace

namespace {

// The watch itself: an unwiped buffer holding the marker is seen when it is freed.
TEST(WipeWatch, SeesAnUnwipedBuffer) {
  velmo::testing::arm_wipe_watch("unwiped-marker-0c4f9e2a71b3d85e6f");
  // Long enough to need a heap buffer, and the marker is just a part of the text, so the watch has
  // to search inside buffers.
  delete new std::string("unwiped-marker-0c4f9e2a71b3d85e6f with more");
  EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 1u);
}

}  // namespace
