#include "framework/window_state_file.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fw = velmo::framework;

TEST(WindowStateFile, RestoresWhatItSavedAndKeepsNothingWithoutAFile) {
  velmo::testing::TempDir home;
  const auto file = home / fw::kWindowStateFile;
  const fw::WindowGeometry main{1300, 900, 10, -20, true, false};
  const fw::WindowGeometry other{640, 480, std::nullopt, std::nullopt, false, true};
  {
    fw::WindowStateFile states(file);
    EXPECT_FALSE(states.saved("main").has_value());  // no file yet
    states.record("main", main);
    states.save();
    states.record("other", other);  // recorded, written only with the next save
    EXPECT_EQ(states.saved("other"), other);
  }
  {
    fw::WindowStateFile states(file);
    EXPECT_EQ(states.saved("main"), main);
    EXPECT_FALSE(states.saved("other").has_value());
    states.record("other", other);
    states.save();
  }
  EXPECT_EQ(fw::WindowStateFile(file).saved("other"), other);
  EXPECT_EQ(fw::WindowStateFile(file).saved("main"), main);

  // The component off: nothing is restored, and saving writes nowhere.
  fw::WindowStateFile off;
  off.record("main", main);
  off.save();
  EXPECT_FALSE(off.saved("main").has_value());
}

}  // namespace
