/*
 * Checks that notification_setting answers "granted" for a release build whose server answers
 * true, and "unknown" for a development build, a silent server or a question that throws.
 */
#include "notifications/notification_permission.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

using velmo::notifications::notification_setting;

TEST(NotificationSetting, EveryFailureOfTheQuestionAnswersUnknown) {
  struct Case {
    const char* name;
    bool release;
    bool (*server_answers)();
    const char* expected;
  };
  // runtime_error and bad_alloc are unrelated below std::exception, so a handler for one of them
  // would let the other escape.
  const Case cases[] = {
      {"answers", true, [] { return true; }, "granted"},
      {"silent", true, [] { return false; }, "unknown"},
      {"development build", false, [] { return true; }, "unknown"},
      {"fails", true, []() -> bool { throw std::runtime_error("the bus went away"); }, "unknown"},
      {"out of memory", true, []() -> bool { throw std::bad_alloc(); }, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notification_setting(c.release, c.server_answers), c.expected);
  }
}

}  // namespace
