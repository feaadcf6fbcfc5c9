#include "updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>

#include "minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace {

using velmo::testing::read_text;
using velmo::updater::replace_executable;

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceExecutable, WritesTheBytesUnderTheOldModeAndLeavesNothingElse) {
  velmo::testing::TempDir dir;
  const auto target = dir / "velmo-mail";
  std::ofstream(target) << "old program";
  ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  const std::string bytes("new\0program", 11);
  ASSERT_TRUE(replace_executable(target, bytes).ok());
  EXPECT_EQ(read_text(target), bytes);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0751u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over, never rewritten in place
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"velmo-mail"});
}

TEST(ReplaceExecutable, RefusesATargetThatIsNotARegularFileAndChangesNothing) {
  velmo::testing::TempDir dir;
  std::ofstream(dir / "real") << "real";
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"link", "could not install the update: the program is not a regular file"},
      {"folder", "could not install the update: the program is not a regular file"},
      {"missing", "could not install the update: cannot read the program's file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replaced = replace_executable(dir / c.name, "new");
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message, c.error);
  }
  EXPECT_EQ(read_text(dir / "real"), "real");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "link", "real"}));
  EXPECT_FALSE(replace_executable(dir / "nowhere" / "velmo-mail", "new").ok());
}

TEST(ReplaceExecutable, AFailedWriteRemovesTheNewFileAndKeepsTheOld) {
  velmo::testing::TempDir dir;
  const auto target = dir / "velmo-mail";
  std::ofstream(target) << "old program";
  // A file size limit makes the write fail part-way, as a full disk would.
  const auto previous_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto replaced = replace_executable(target, std::string(100, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_signal);

  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message, "could not install the update: cannot write the new program: File too large");
  EXPECT_EQ(read_text(target), "old program");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"velmo-mail"});
}

}  // namespace
