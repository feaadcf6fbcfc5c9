#include "framework/window_state.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

using velmo::framework::WindowGeometry;

TEST(ParseWindowStates, KeepsPlausibleEntriesAndSkipsTheOthers) {
  struct Case {
    const char* text;
    std::size_t entries;  // how many survive
  };
  const Case cases[] = {
      {R"({"main":{"width":1300,"height":900,"x":10,"y":-20,"maximized":true,"fullscreen":false}})", 1},
      {R"({"main":{"width":1300,"height":900}})", 1},         // flags absent: false
      {R"({"main":{"width":1300,"height":900,"x":10}})", 0},  // half a position
      {R"({"main":{"width":0,"height":900}})", 0},            // no size
      {R"({"main":{"width":1300.5,"height":900}})", 0},       // not an integer
      {R"({"main":{"width":1300,"height":900,"maximized":1}})", 0},
      {R"({"main":{"width":99999999999,"height":900}})", 0},
      {R"({"main":{"width":800,"height":600},"other":"x"})", 1},        // one bad entry spares the rest
      {R"({"main":{"width":800,"height":600,"note":1,"note":2}})", 1},  // a repeat of no concern
      {R"({"main":{"width":800,"height":600}} trailing)", 0},           // damaged file
      {R"([1,2])", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(velmo::framework::parse_window_states(c.text).size(), c.entries);
  }
  const auto states = velmo::framework::parse_window_states(cases[0].text);
  EXPECT_EQ(states.at("main"), (WindowGeometry{1300, 900, 10, -20, true, false}));
}

TEST(WindowStates, SurviveAWriteAndARead) {
  const velmo::testing::TempDir folder;
  const auto file = folder / ".window-state.json";
  EXPECT_TRUE(velmo::framework::load_window_states(file).empty());  // missing: ignored

  velmo::framework::WindowStates states;
  states["main"] = WindowGeometry{1280, 820, 40, 50, false, true};
  states["wayland"] = WindowGeometry{1000, 700, std::nullopt, std::nullopt, true, false};
  ASSERT_TRUE(velmo::framework::save_window_states(file, states).ok());
  EXPECT_EQ(velmo::framework::load_window_states(file), states);

  std::ofstream(file) << "{\"main\":";  // damaged: ignored
  EXPECT_TRUE(velmo::framework::load_window_states(file).empty());
}

TEST(ClampToMinimum, RaisesOnlyWhatIsBelowTheMinimum) {
  const WindowGeometry saved{500, 900, 1, 2, false, false};
  // Width 500 is below 960 and rises to it; height 900 is above 600 and stays. Position and flags
  // pass through, and a minimum of 0 changes nothing.
  EXPECT_EQ(velmo::framework::clamp_to_minimum(saved, 960, 600), (WindowGeometry{960, 900, 1, 2, false, false}));
  EXPECT_EQ(velmo::framework::clamp_to_minimum(saved, 0, 0), saved);
}

}  // namespace
