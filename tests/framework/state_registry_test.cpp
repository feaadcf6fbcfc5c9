/*
 * Checks a registry that holds one shared object per type. Objects are found by type alone, as a
 * raw or a shared pointer; a second object of a type ends the process, and lookups may run on
 * other threads during registration.
 */
#include "framework/state_registry.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct PendingLinks {
  std::vector<std::string> links;
};
struct Clicks {
  int count = 0;
};

TEST(StateRegistry, FindsEachObjectByItsTypeAndNothingForOthers) {
  velmo::framework::StateRegistry registry;
  EXPECT_EQ(registry.state<PendingLinks>(), nullptr);
  auto links = std::make_shared<PendingLinks>();
  registry.manage(links);
  registry.manage(std::make_shared<Clicks>(Clicks{3}));
  // Equal addresses show that the registry keeps the very object it was given and not a copy.
  EXPECT_EQ(registry.state<PendingLinks>(), links.get());
  EXPECT_EQ(registry.state<Clicks>()->count, 3);
  EXPECT_EQ(registry.shared_state<PendingLinks>(), links);
  EXPECT_EQ(registry.state<int>(), nullptr);
}

TEST(StateRegistryDeathTest, RegisteringATypeTwiceIsABug) {
  velmo::framework::StateRegistry registry;
  registry.manage(std::make_shared<Clicks>());
  // The statement runs in a child process, so its abort does not end the test run, and the error
  // output must contain this text.
  EXPECT_DEATH(registry.manage(std::make_shared<Clicks>()), "registered twice");
}

TEST(StateRegistry, ReadersOnOtherThreadsSeeAnObjectOnceItIsRegistered) {
  velmo::framework::StateRegistry registry;
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Each reader leaves at its first hit, so the joins below return only when all four have seen
    // the object, and seen ends at 4.
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (auto* clicks = registry.state<Clicks>()) {
          EXPECT_EQ(clicks->count, 7);  // never half-made
          seen.fetch_add(1);
          return;
        }
      }
    });
  }
  // With only the other type registered, the readers must go on finding nothing.
  registry.manage(std::make_shared<PendingLinks>());
  registry.manage(std::make_shared<Clicks>(Clicks{7}));
  for (auto& reader : readers) reader.join();
  stop = true;
  EXPECT_EQ(seen.load(), 4);
}

}  // namespace
