/*
 * Runs replace_executable on files in temporary folders and checks what is left on disk
 * afterwards. The program is replaced by writing a new file beside it and renaming that over the
 * old one, so a failure at any tested point must leave the old bytes and no extra names. A lock on
 * the folder keeps one install from deleting the file another is still writing; files left by
 * killed installs are cleared by a later run. Most tests end by comparing the full folder listing,
 * which exposes strays.
 */
#include "updater/install.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>

#include "minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace {

using velmo::testing::read_text;
using velmo::updater::replace_executable;

// Sorted because a directory iterator promises no order. Names with a leading dot are included, so
// a forgotten temporary file would show.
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
  // An unusual mode, so that a file created with default permissions would not match by chance.
  // chmod is not subject to the umask.
  ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  // The length is given because the text holds a zero byte: 3 + 1 + 7 = 11. Without it the string
  // would end at "new".
  const std::string bytes("new\0program", 11);
  ASSERT_TRUE(replace_executable(target, bytes).ok());
  EXPECT_EQ(read_text(target), bytes);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  EXPECT_EQ(after.st_mode & 07777, 0751u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over, never rewritten in place
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"velmo-mail"});
}

TEST(ReplaceExecutable, RefusesATargetThatIsNotARegularFileAndChangesNothing) {
  velmo::testing::TempDir dir;
  std::ofstream(dir / "real") << "real";
  // The link leads to a regular file and is still refused, so the check must look at the link
  // itself and not follow it.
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
  // Here the folder itself is missing, so there is nowhere to put a new file; it has to fail as
  // well.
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
  // Lowers just the soft limit; the hard one stays, so the old value can be set again without
  // privileges. The 100 bytes below cannot fit in 4. SIGXFSZ is ignored because its default action
  // would end the process before the write could report an error.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto replaced = replace_executable(target, std::string(100, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  // The limit and the signal handling apply to the whole process, so both are restored before the
  // first assertion can leave the test.
  std::signal(SIGXFSZ, previous_signal);

  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message, "could not install the update: cannot write the new program: File too large");
  EXPECT_EQ(read_text(target), "old program");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"velmo-mail"});
}

// What a killed install leaves: its new file, under the name pattern the installer makes.
constexpr const char* kStale = ".velmo-mail.update-0123456789abcdef";

// A folder with the program, one stale file that may go, and neighbours that must stay. dir is
// declared before target, whose initialiser uses it.
struct LeftBehind {
  LeftBehind() {
    std::ofstream(target) << "old program";
    std::ofstream(dir / kStale) << "part of a new program";
    std::ofstream(dir / "elsewhere") << "not ours";
    // Each name misses the pattern in one way: too few digits, capital digits, 17 digits instead
    // of 16, another program's name, no leading dot.
    for (const char* name : {".velmo-mail.update-0123", ".velmo-mail.update-0123456789ABCDEF",
                             ".velmo-mail.update-0123456789abcdef0", ".velmo.update-0123456789abcdef",
                             "velmo-mail.update-0123456789abcdef"})
      std::ofstream(dir / name) << "look-alike";
    // These two names do fit the pattern, but one is a symbolic link and the other a directory;
    // the clean-up takes regular files alone.
    std::filesystem::create_symlink(dir / "elsewhere", dir / ".velmo-mail.update-fedcba9876543210");
    std::filesystem::create_directory(dir / ".velmo-mail.update-00000000ffffffff");
  }
  velmo::testing::TempDir dir;
  std::filesystem::path target = dir / "velmo-mail";
};

TEST(ReplaceExecutable, RemovesOnlyTheNewFilesOfKilledInstalls) {
  LeftBehind left;
  ASSERT_TRUE(replace_executable(left.target, "new program").ok());
  EXPECT_EQ(read_text(left.target), "new program");
  // Everything from LeftBehind except kStale. Capitals sort before small letters, which explains
  // the order.
  EXPECT_EQ(names_in(left.dir.path()),
            (std::vector<std::string>{".velmo-mail.update-00000000ffffffff", ".velmo-mail.update-0123",
                                      ".velmo-mail.update-0123456789ABCDEF", ".velmo-mail.update-0123456789abcdef0",
                                      ".velmo-mail.update-fedcba9876543210", ".velmo.update-0123456789abcdef",
                                      "elsewhere", "velmo-mail", "velmo-mail.update-0123456789abcdef"}));
  EXPECT_EQ(read_text(left.dir / "elsewhere"), "not ours");  // the link's file is untouched
}

TEST(ReplaceExecutable, LeavesTheNewFileOfAnInstallThatIsStillWriting) {
  LeftBehind left;
  // Another install holds the folder while it writes its new file.
  const int other = ::open(left.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // flock belongs to the open file description, so this lock stands against the installer's own
  // descriptor even within one process. A shared lock is enough to hold back the clean-up, yet the
  // install itself still succeeds.
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  ASSERT_TRUE(replace_executable(left.target, "new program").ok());
  EXPECT_TRUE(std::filesystem::exists(left.dir / kStale));

  ::close(other);  // that install ended without finishing: the next one cleans up
  // Closing the descriptor released the lock, so this run may clean up.
  ASSERT_TRUE(replace_executable(left.target, "newer program").ok());
  EXPECT_FALSE(std::filesystem::exists(left.dir / kStale));
  EXPECT_EQ(read_text(left.target), "newer program");
}

// flock needs only an open file, so any local user who can read the program's folder can hold it
// exclusively: the install must not wait on that user for ever.
TEST(ReplaceExecutable, AnotherHolderOfTheFolderLockDoesNotHangTheInstall) {
  using namespace std::chrono_literals;
  velmo::testing::TempDir dir;
  const auto target = dir / "velmo-mail";
  std::ofstream(target) << "old program";
  const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // An exclusive lock conflicts with shared and exclusive requests alike, so the installer cannot
  // get the lock in either form.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  // Runs on its own thread so that the wait can be given a limit; a direct call that hung would
  // hang the test too.
  auto install = std::async(std::launch::async, [&] { return replace_executable(target, "new program"); });
  const bool returned = install.wait_for(10s) == std::future_status::ready;
  ::close(other);  // lets a hung install go on, so that the test itself ends
  // Fetched before the assertions: the future of std::async blocks in its destructor, so the lock
  // has to be released before the test can leave.
  const auto result = install.get();
  ASSERT_TRUE(returned) << "the install waited for as long as the other process held the folder lock";
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(read_text(target), "new program");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"velmo-mail"});
}

}  // namespace
