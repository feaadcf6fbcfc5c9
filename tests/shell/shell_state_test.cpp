/*
 * Checks how the close-to-tray setting is read from text, written as text and loaded from a path.
 * Whatever cannot be read as a valid record gives true, so false has to be stated clearly.
 */
#include "shell/shell_state.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

TEST(ReadCloseToTray, FalseOnlyForAValidRecordThatSaysSo) {
  struct Case { const char* text; bool expected; };
  // A one-element array also counts as a record, with its value taken by position; a second
  // element, a repeated key or trailing text makes it invalid.
  const Case cases[] = {
      {R"({"closeToTray":false})", false},
      {R"({"closeToTray":true})", true},
      {"{}", true},
      {"[false]", false},
      {"[false,1]", true},
      {R"({"closeToTray":false} trailing)", true},
      {R"({"closeToTray":false,"closeToTray":false})", true},
      {R"({"closeToTray":"no"})", true},
      {R"({"other":1,"closeToTray":false})", false},
      {"not json", true},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(velmo::shell::read_close_to_tray(c.text), c.expected);
  }
}

TEST(SettingsText, IsTheThreeLineForm) {
  EXPECT_EQ(velmo::shell::settings_text(false), "{\n  \"closeToTray\": false\n}");
  EXPECT_FALSE(velmo::shell::read_close_to_tray(velmo::shell::settings_text(false)));
}

TEST(LoadCloseToTray, MissingPathOrFileMeansTrue) {
  EXPECT_TRUE(velmo::shell::load_close_to_tray(std::nullopt));
  EXPECT_TRUE(velmo::shell::load_close_to_tray(std::filesystem::path("/nonexistent/shell-settings.json")));
}
