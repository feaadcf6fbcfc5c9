/*
 * Finds a command's position in kCommands by comparing only names of the same length. The grouping
 * is computed at compile time, so lookups share constant data and need no lock or setup.
 */
#include "shell/command_table.hpp"


namespace velmo::shell {
namespace {

constexpr std::size_t kShortest = 9;
constexpr std::size_t kLongest = 21;

// Command indexes grouped by name length, built once at compile time.
struct ByLength {
  std::array<std::uint8_t, kCommands.size()> index{};
  // Slots 0 to 22; the last holds the end of the longest group.
  std::array<std::uint8_t, kLongest + 2> start{};  // names of length n: index[start[n] .. start[n + 1])
};

// Two names have length 9, api_fetch and get_token, so start[9] is 0, start[10] is 2 and index
// begins 0, 21.
constexpr ByLength by_length() {
  ByLength table;
  std::size_t next = 0;
  for (std::size_t length = 0; length <= kLongest + 1; ++length) {
    table.start[length] = static_cast<std::uint8_t>(next);
    if (length > kLongest) break;
    for (std::size_t i = 0; i < kCommands.size(); ++i)
      if (kCommands[i].name.size() == length) table.index[next++] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr ByLength kByLength = by_length();

constexpr bool names_fit() {
  for (const auto& command : kCommands)
    if (command.name.size() < kShortest || command.name.size() > kLongest) return false;
  return true;
}
// A name outside the bounds would never be found, so it stops the build.
static_assert(names_fit());

}  // namespace

std::optional<std::size_t> match_command(std::string_view name) {
  if (name.size() < kShortest || name.size() > kLongest) return std::nullopt;
  for (std::size_t k = kByLength.start[name.size()]; k < kByLength.start[name.size() + 1]; ++k) {
    const std::size_t i = kByLength.index[k];
    if (kCommands[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace velmo::shell
