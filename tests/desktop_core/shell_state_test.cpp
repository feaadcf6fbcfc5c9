/*
 * Pins how the closeToTray setting is read and written. Reading gives true unless the text is a
 * valid record that says false, and the written form must read back as the value it was made from.
 * The loading tests carry the same default over to absent paths and to files that would block or
 * never end.
 */
#include "desktop_core/shell_state.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

TEST(ReadCloseToTray, FalseOnlyForAValidRecordThatSaysSo) {
  struct Case {
    const char* text;
    bool expected;
  };
  // A record may also be an array holding the value by position, so "[false]" counts but the
  // surplus element in "[false,1]" voids it. A repeated closeToTray voids the record even when
  // both values agree.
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
      {R"({"other":1,"other":2,"closeToTray":false})", false},  // repeats of ignored members do not matter
      {R"({"closeToTray":false,"note":{"a":1,"a":2}})", false},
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

TEST(LoadCloseToTray, AFifoOrAnEndlessFileIsReadAsNoFileAtOnce) {
  velmo::testing::TempDir temp;
  const auto fifo = temp / "fifo" / "shell-settings.json";
  const auto endless = temp / "zero" / "shell-settings.json";
  std::filesystem::create_directories(fifo.parent_path());
  std::filesystem::create_directories(endless.parent_path());
  ASSERT_TRUE(velmo::testing::make_fifo(fifo));
  ASSERT_TRUE(velmo::testing::link_to_endless_file(endless));
  for (const auto& path : {fifo, endless}) {
    SCOPED_TRACE(path.parent_path().filename().string());
    // The time limit matters because opening a FIFO without a writer normally blocks, and reading
    // an endless file to its end never returns.
    EXPECT_TRUE(velmo::testing::finishes_in_time([&] { return velmo::shell::load_close_to_tray(path); }));
  }
}
