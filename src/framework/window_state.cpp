#include "framework/window_state.hpp"

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/json.hpp"

namespace velmo::framework {
namespace {

constexpr std::int64_t kMaxSize = 100000;
constexpr std::int64_t kMaxCoordinate = 1000000;

// Fractions are refused too, even 800.0. The range is checked on 64 bits before the cast, and the
// limits above fit an int.
std::optional<int> integer_member(const Json& object, const char* name, std::int64_t low, std::int64_t high) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<std::int64_t>();
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

// Three outcomes: a missing flag reads as false, a real boolean as itself, and any other type as
// nullopt, which drops the entry.
std::optional<bool> bool_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<WindowGeometry> parse_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto width = integer_member(entry, "width", 1, kMaxSize);
  const auto height = integer_member(entry, "height", 1, kMaxSize);
  const auto maximized = bool_member(entry, "maximized");
  const auto fullscreen = bool_member(entry, "fullscreen");
  if (!width || !height || !maximized || !fullscreen) return std::nullopt;
  WindowGeometry geometry{*width, *height, std::nullopt, std::nullopt, *maximized, *fullscreen};
  // A lone or out-of-range coordinate drops the whole entry, size included: x=5 without y gives
  // nullopt, while no coordinates at all are fine.
  const bool has_x = entry.contains("x"), has_y = entry.contains("y");
  if (has_x || has_y) {
    geometry.x = integer_member(entry, "x", -kMaxCoordinate, kMaxCoordinate);
    geometry.y = integer_member(entry, "y", -kMaxCoordinate, kMaxCoordinate);
    if (!geometry.x || !geometry.y) return std::nullopt;
  }
  return geometry;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  const auto root = parse_json(text);
  if (!root || !root->is_object()) return states;
  for (const auto& [label, entry] : root->items()) {
    if (auto geometry = parse_entry(entry)) states.emplace(label, *geometry);
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  Json root = Json::object();
  for (const auto& [label, g] : states) {
    Json entry{{"width", g.width}, {"height", g.height}, {"maximized", g.maximized}, {"fullscreen", g.fullscreen}};
    if (g.x && g.y) {
      entry["x"] = *g.x;
      entry["y"] = *g.y;
    }
    root[label] = std::move(entry);
  }
  return to_compact_json(root);
}

// Each side is raised by itself: 500x400 with a minimum of 640x360 becomes 640x400.
WindowGeometry clamp_to_minimum(WindowGeometry saved, int min_width, int min_height) {
  saved.width = std::max(saved.width, min_width);
  saved.height = std::max(saved.height, min_height);
  return saved;
}

WindowStates load_window_states(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text.ok()) return {};
  return parse_window_states(text.value());
}

// The map replaces everything in the file, so windows left out of `states` lose their entry.
Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  return write_file_atomic(file, serialize_window_states(states));
}

}  // namespace velmo::framework
