/*
 * Runs the verifier against small shell scripts instead of the real polkit tools, so no daemon or
 * dialog is needed. A script saves its arguments beside itself and then ends as the test asks. The
 * tests compare both sides: what the verifier made of the ending, and the exact arguments it
 * passed.
 */
#include "app_lock/polkit_verifier.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace {

using velmo::app_lock::PolkitPrograms;
using velmo::app_lock::PolkitVerifier;
using velmo::testing::TempDir;
namespace fs = std::filesystem;

// Stand-ins for pkcheck and pkaction: they record their arguments, one a line, and end as told.
fs::path fake_program(const TempDir& temp, const std::string& name, const std::string& ending) {
  // The unnamed stream closes at the end of its statement, so the script is complete before it is
  // made executable and run; a file still open for writing cannot be executed.
  const fs::path path = temp / name;
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" << ending << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Field 22 of /proc/self/stat, the start time polkit compares: the 20th word after the name.
std::string start_time_of_this_process() {
  auto stat = velmo::read_file("/proc/self/stat");
  if (!stat.ok()) return "<unreadable>";
  // The program name stands in parentheses and may itself hold spaces or a ')', so the split
  // starts after the last ')'. The first word read there is field 3.
  std::istringstream words(stat.value().substr(stat.value().rfind(')') + 1));
  std::string word;
  for (int field = 3; field <= 22; ++field) words >> word;
  return word;
}

std::string recorded_args(const fs::path& program) {
  auto text = velmo::read_file(program.string() + ".args");
  return text.ok() ? text.value() : "<not run>";
}

// Exit codes 1 to 3 count as a refusal, not an error. For 127 the first line of the error stream
// becomes the message, with a general text when that stream is empty.
TEST(PolkitVerifier, MapsEachEndingOfTheCheck) {
  struct Case {
    const char* ending;
    const char* answer;  // "true", "false" or the error text
  };
  const Case cases[] = {
      {"exit 0", "true"},
      {"exit 1", "false"},
      {"exit 2", "false"},
      {"exit 3", "false"},
      {"echo 'Error checking for authorization: no daemon' >&2; echo second line >&2; exit 127",
       "polkit: Error checking for authorization: no daemon"},
      {"exit 127", "the polkit check failed"},
      {"exit 9", "the polkit check ended with code 9"},
      {"kill -9 $$", "the polkit check was stopped by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    // A new folder for every case, so the recorded arguments cannot be left over from the case
    // before.
    TempDir temp;
    const auto pkcheck = fake_program(temp, "pkcheck", c.ending);
    // No pkaction script exists here: verify() has to work without it.
    PolkitVerifier verifier("io.velmomail.desktop.app.unlock", {pkcheck, temp / "pkaction"});
    auto verified = verifier.verify();
    const std::string got = verified.ok() ? (verified.value() ? "true" : "false") : verified.error().message;
    EXPECT_EQ(got, c.answer);

    // This very process, named so that a reused id cannot stand in for it, and nothing else.
    const std::string args = recorded_args(pkcheck);
    const std::string prefix =
        "--action-id\nio.velmomail.desktop.app.unlock\n--process\n" + std::to_string(::getpid()) + ",";
    EXPECT_EQ(args, prefix + start_time_of_this_process() + "," + std::to_string(::getuid()) +
                        "\n--allow-user-interaction\n");
  }
}

TEST(PolkitVerifier, IsAvailableOnlyWithPkcheckAndAKnownAction) {
  TempDir temp;
  const auto pkcheck = fake_program(temp, "pkcheck", "exit 0");
  const auto known = fake_program(temp, "pkaction-known", "exit 0");
  const auto unknown = fake_program(temp, "pkaction-unknown", "exit 1");
  EXPECT_TRUE(PolkitVerifier("our.action", {pkcheck, known}).available());
  EXPECT_EQ(recorded_args(known), "--action-id\nour.action\n");
  EXPECT_FALSE(PolkitVerifier("our.action", {pkcheck, unknown}).available());
  EXPECT_FALSE(PolkitVerifier("our.action", {temp / "no-pkcheck", known}).available());
  EXPECT_FALSE(PolkitVerifier("our.action", {pkcheck, temp / "no-pkaction"}).available());

  // Without the program verify() gives an error, not a refusal, and the message holds the bare
  // file name, not the full path.
  auto missing = PolkitVerifier("our.action", {temp / "no-pkcheck", known}).verify();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "cannot run no-pkcheck: No such file or directory");
}

}  // namespace
