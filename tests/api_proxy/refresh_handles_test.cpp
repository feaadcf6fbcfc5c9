/*
 * Exercises a store that swaps refresh tokens for random-looking handles, each good for one take.
 * The tests cover the handle format, expiry by age, the limit on stored handles and the wiping of
 * dropped tokens. Time comes from a hand-moved clock, so ages are exact and nothing sleeps.
 */
#include "api_proxy/refresh_handles.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/wipe_watch.hpp"

namespace {

using velmo::SecretString;
using velmo::api_proxy::RefreshHandles;
using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  RefreshHandles::Clock clock() {
    // Captures this, so the clock must stay in place and outlive the RefreshHandles that uses it;
    // the tests declare it first for that reason.
    return [this] { return now; };
  }
};

bool is_handle(const std::string& text) {
  // 36 characters are the 4 of "rth_" and 32 lower-case hex digits.
  if (text.size() != 36 || text.rfind("rth_", 0) != 0) return false;
  return text.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
}

TEST(RefreshHandles, AHandleGivesItsTokenOnceAndUnknownHandlesGiveNothing) {
  RefreshHandles handles;
  const std::string first = handles.store(SecretString("token-one"));
  const std::string second = handles.store(SecretString("token-two"));
  EXPECT_TRUE(is_handle(first)) << first;
  EXPECT_NE(first, second);

  auto taken = velmo::api_proxy::take_refresh_handle(handles, second);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->view(), "token-two");
  EXPECT_FALSE(handles.take(second).has_value());
  EXPECT_FALSE(handles.take("rth_00000000000000000000000000000000").has_value());
  EXPECT_FALSE(handles.take(first.substr(0, 35)).has_value());
  std::string upper = first;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(handles.take(upper).has_value());  // exact match only
  // The near misses above must not have used up the real handle.
  EXPECT_EQ(handles.take(first)->view(), "token-one");
}

TEST(RefreshHandles, AHandleExpiresWhenItIsSixHundredSecondsOld) {
  struct Case {
    std::chrono::milliseconds age;
    bool taken;
  };
  // The limit is exclusive: 599,999 ms still gives the token, 600,000 ms doesn't.
  const Case cases[] = {{0ms, true}, {599'999ms, true}, {600'000ms, false}, {3600s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    FakeClock time;
    RefreshHandles handles(time.clock());
    const auto handle = handles.store(SecretString("token"));
    time.now += c.age;
    EXPECT_EQ(handles.take(handle).has_value(), c.taken);
  }
}

TEST(RefreshHandles, KeepsTheNewestThirtyTwo) {
  FakeClock time;
  RefreshHandles handles(time.clock());
  std::vector<std::string> issued;
  for (int i = 0; i < 33; ++i) {
    issued.push_back(handles.store(SecretString("token-" + std::to_string(i))));
    // 33 stores span 33 seconds, far below the 600-second expiry, so only the size limit can
    // remove token-0.
    time.now += 1s;
  }
  EXPECT_EQ(handles.size(), RefreshHandles::kMaxHandles);
  EXPECT_FALSE(handles.take(issued[0]).has_value());
  EXPECT_EQ(handles.take(issued[1])->view(), "token-1");
  EXPECT_EQ(handles.take(issued[32])->view(), "token-32");
}

TEST(RefreshHandles, TokensThatExpireOrAreEvictedAreWiped) {
  constexpr std::string_view kMarker = "refresh-token-marker-5d1e0c77a9b24f3e8c6d";
  FakeClock time;
  RefreshHandles handles(time.clock());
  // Armed before the first marked token is made.
  velmo::testing::arm_wipe_watch(kMarker);
  (void)handles.store(SecretString(kMarker));  // expires below
  time.now += 600s;
  (void)handles.take("rth_unknown");
  // The 32 stores after this one push it out at an age of 32 seconds, so it goes by eviction, not
  // expiry.
  const auto evicted = handles.store(SecretString(kMarker));
  for (int i = 0; i < 32; ++i) {
    time.now += 1s;
    (void)handles.store(SecretString("other-token-with-some-length-" + std::to_string(i)));
  }
  EXPECT_FALSE(handles.take(evicted).has_value());
  // Read while handles is still alive, so its destructor can't do the wiping that is checked here.
  EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
}

}  // namespace
