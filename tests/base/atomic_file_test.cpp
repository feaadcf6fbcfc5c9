/*
 * Exercises writing, replacing and reading files in a temporary folder that each test gets for
 * itself. Most tests set up an obstacle first (a stale file, a link, a folder or a pipe in the
 * way), make one call, then look at the disk with plain system calls and streams rather than trust
 * the result alone. The failure cases check two things: the call reports an error, and what was
 * there before is still intact.
 */
#include "base/atomic_file.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  // Gives an empty string for a file that cannot be opened, so a missing file and an empty one
  // look the same here; tests that must tell them apart ask the file system.
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  velmo::testing::TempDir m_temp;
  // A reference into m_temp, so it must stay declared after it: members are initialised in the
  // order of declaration.
  const std::filesystem::path& m_dir = m_temp.path();
};

// Only the last extension is replaced, so "x.tar.gz" keeps its ".tar". Files that differ only in
// the last extension therefore share one temporary name.
TEST(AtomicTempPath, ReplacesTheExtensionOrAddsOne) {
  EXPECT_EQ(velmo::atomic_temp_path("/a/panics.json"), "/a/panics.tmp");
  EXPECT_EQ(velmo::atomic_temp_path("/a/secrets.vault"), "/a/secrets.tmp");
  EXPECT_EQ(velmo::atomic_temp_path("/a/installed"), "/a/installed.tmp");
  EXPECT_EQ(velmo::atomic_temp_path("/a/x.tar.gz"), "/a/x.tar.tmp");
}

TEST_F(AtomicFileTest, CreatesMissingFoldersPrivatelyAndReplacesWhole) {
  const auto target = m_dir / "a" / "b" / "panics.json";
  // The first text is the longer one on purpose: writing over it without cutting it short would
  // leave "second and longer".
  ASSERT_TRUE(velmo::write_file_atomic(target, "first, and longer").ok());
  ASSERT_TRUE(velmo::write_file_atomic(target, "second").ok());
  EXPECT_EQ(read(target), "second");
  EXPECT_FALSE(std::filesystem::exists(m_dir / "a" / "b" / "panics.tmp"));

  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits before comparing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((m_dir / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(AtomicFileTest, EmptyContentGivesAnEmptyFile) {
  const auto target = m_dir / "installed";
  ASSERT_TRUE(velmo::write_file_atomic(target, "").ok());
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

// Looks only at the finished target, so it holds whether the leftover is emptied or removed first.
// Neither its text nor its wider 0644 mode may reach the target.
TEST_F(AtomicFileTest, StaleTemporaryFileIsReusedAndNarrowed) {
  const auto target = m_dir / "panics.json";
  {
    // The inner scope closes the stream, so the stale text is on disk before the write under test
    // begins.
    std::ofstream stale(m_dir / "panics.tmp");
    stale << "a long stale content that must not survive";
  }
  ::chmod((m_dir / "panics.tmp").c_str(), 0644);
  ASSERT_TRUE(velmo::write_file_atomic(target, "[]").ok());
  EXPECT_EQ(read(target), "[]");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, FailureLeavesTheTargetAndNoTemporaryFile) {
  // A folder where the temporary file would go: the open fails for root too.
  const auto target = m_dir / "panics.json";
  ASSERT_TRUE(velmo::write_file_atomic(target, "old").ok());
  // This folder sits at the name derived from panics.json, so the write fails before the target is
  // touched.
  std::filesystem::create_directory(m_dir / "panics.tmp");
  const auto written = velmo::write_file_atomic(target, "new");
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(std::filesystem::is_directory(m_dir / "panics.tmp"));  // no file of ours took its place
}

TEST_F(AtomicFileTest, APlantedLinkAtTheTemporaryNameIsNeitherFollowedNorRenamedIntoPlace) {
  const auto victim = m_dir / "elsewhere";
  { std::ofstream(victim) << "keep"; }
  // The first name is the one derived from panics.json; the second is used only when passed as the
  // third argument, so both ways of choosing the temporary file meet a link.
  for (const auto& temp : {m_dir / "panics.tmp", m_dir / "shell-settings.json.tmp"}) {
    SCOPED_TRACE(temp.filename().string());
    // Clears whatever is at the name, since creating a link fails if it is taken; nothing being
    // there is no error.
    std::filesystem::remove(temp);
    std::filesystem::create_symlink(victim, temp);
    const auto target = m_dir / "panics.json";
    const auto written = temp.filename() == "panics.tmp" ? velmo::write_file_atomic(target, "[]")
                                                         : velmo::write_file_atomic(target, "[]", temp);
    ASSERT_TRUE(written.ok()) << written.error().message;
    // A followed link would have put "[]" into the victim, and a renamed link would have made the
    // target itself a link.
    EXPECT_EQ(read(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(read(target), "[]");
  }
}

TEST_F(AtomicFileTest, ErrorTextsNameNoFolder) {
  // A plain file used as a folder makes every path below it fail, whoever runs the test, which
  // gives one error from each of the three functions.
  const auto deep = m_dir / "private-user-folder";
  { std::ofstream(deep) << "a file, not a folder"; }
  const auto created = velmo::create_private_folders(deep / "a");
  ASSERT_FALSE(created.ok());
  const auto written = velmo::write_file_atomic(deep / "x" / "settings.json", "{}");
  ASSERT_FALSE(written.ok());
  // From here on this local hides the fixture's read(), so the helper cannot be called by that
  // name in the rest of the test.
  const auto read = velmo::read_file(deep / "settings.json");
  ASSERT_FALSE(read.ok());
  for (const auto* text : {&created.error().message, &written.error().message, &read.error().message}) {
    SCOPED_TRACE(*text);
    EXPECT_EQ(text->find(m_dir.string()), std::string::npos);
    EXPECT_EQ(text->find("private-user-folder"), std::string::npos);
  }
  EXPECT_EQ(read.error().message, "cannot read settings.json: Not a directory");
}

TEST_F(AtomicFileTest, MakePrivateFolderClosesAnOpenFolderOfOurs) {
  const auto folder = m_dir / "cache";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(velmo::make_private_folder(folder).ok());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The link leads to a folder that is already private, so the refusal is about the link itself
  // and not about the mode.
  std::filesystem::create_directory_symlink(folder, m_dir / "link");
  EXPECT_FALSE(velmo::make_private_folder(m_dir / "link").ok());
}

TEST_F(AtomicFileTest, FolderThatIsAFileIsAnError) {
  { std::ofstream blocker(m_dir / "file"); }
  const auto written = velmo::write_file_atomic(m_dir / "file" / "x.json", "{}");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message.find("cannot create the folder"), std::string::npos);
}

TEST_F(AtomicFileTest, ReadTellsMissingFromFailed) {
  velmo::ReadError kind{};
  EXPECT_FALSE(velmo::read_file(m_dir / "nothing", &kind).ok());
  EXPECT_EQ(kind, velmo::ReadError::NotFound);
  // The same variable is passed again, so this call must overwrite the NotFound left by the one
  // before.
  EXPECT_FALSE(velmo::read_file(m_dir, &kind).ok());  // a folder: exists, cannot be read
  EXPECT_EQ(kind, velmo::ReadError::Failed);
  ASSERT_TRUE(velmo::write_file_atomic(m_dir / "x", std::string(40000, 'x')).ok());
  auto text = velmo::read_file(m_dir / "x");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value().size(), 40000u);
}

TEST_F(AtomicFileTest, ReadRefusesWhatIsNotASmallRegularFile) {
  ASSERT_TRUE(velmo::testing::make_fifo(m_dir / "fifo"));
  ASSERT_TRUE(velmo::testing::link_to_endless_file(m_dir / "zero"));
  ASSERT_TRUE(velmo::write_file_atomic(m_dir / "large", std::string(100, 'x')).ok());
  for (const char* name : {"fifo", "zero"}) {
    SCOPED_TRACE(name);
    const auto path = m_dir / name;
    // Opening a pipe for reading can wait forever for a writer, and the endless file has no end to
    // reach, so the read runs under a time limit instead of hanging the whole run.
    EXPECT_TRUE(velmo::testing::finishes_in_time([&] {
      velmo::ReadError kind{};
      auto text = velmo::read_file(path, &kind);
      return !text.ok() && kind == velmo::ReadError::Failed &&
             text.error().message == "cannot read " + std::string(name) + ": not a regular file";
    }));
  }
  // The cap is inclusive: 100 bytes pass under a cap of 100 and are refused under 99.
  EXPECT_TRUE(velmo::read_file(m_dir / "large", nullptr, 100).ok());
  const auto over = velmo::read_file(m_dir / "large", nullptr, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "cannot read large: the file is too large");
  // A file whose size the system does not know ahead is still held to the cap.
  EXPECT_TRUE(velmo::read_file("/proc/self/status", nullptr, 1 << 20).ok());
  EXPECT_FALSE(velmo::read_file("/proc/self/status", nullptr, 10).ok());
}

TEST_F(AtomicFileTest, AFailedReplaceLeavesNoTemporaryFile) {
  // A folder where the file would go: the new file is written, and the rename refused.
  const auto target = m_dir / "panics.json";
  std::filesystem::create_directory(target);
  { std::ofstream(target / "inside") << "kept"; }
  // Unlike a failure to open the temporary file, this one comes after it was written, so the call
  // has to remove it.
  const auto written = velmo::write_file_atomic(target, "[]");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "cannot replace panics.json: Is a directory");
  EXPECT_EQ(read(target / "inside"), "kept");
  EXPECT_FALSE(std::filesystem::exists(m_dir / "panics.tmp"));
}

// The replace beside a file the caller keeps open the folder of: the mode is set exactly, and a
// new file's name that is taken is refused and left as it was.
TEST_F(AtomicFileTest, ReplaceInFolderSetsTheModeExactlyAndRefusesATakenName) {
  const velmo::Fd folder(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  { std::ofstream(m_dir / "program") << "old"; }
  // With this mask an ordinary create would turn 04775 into 04755, so the check shows that the
  // mode is set apart from it. The mask belongs to the whole process and is put back before any
  // assertion can leave the test.
  const mode_t umask_before = ::umask(022);
  const auto replaced = velmo::replace_in_folder(folder, "program", ".program.new", "new", {.mode = 04775});
  ::umask(umask_before);
  ASSERT_TRUE(replaced.ok());
  struct stat info {};
  ASSERT_EQ(::stat((m_dir / "program").c_str(), &info), 0);
  // The wider mask 07777 keeps the set-user-ID bit, which 0777 would hide.
  EXPECT_EQ(info.st_mode & 07777, 04775u);
  EXPECT_EQ(read(m_dir / "program"), "new");
  EXPECT_FALSE(std::filesystem::exists(m_dir / ".program.new"));

  { std::ofstream(m_dir / ".program.new") << "someone else's"; }
  // The taken name is an error here, whereas write_file_atomic gets past a leftover temporary
  // file. The step and code tell the caller that creation failed, before the program was touched.
  const auto refused = velmo::replace_in_folder(folder, "program", ".program.new", "newer");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().step, velmo::ReplaceStep::Create);
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(read(m_dir / ".program.new"), "someone else's");
  EXPECT_EQ(read(m_dir / "program"), "new");
}

}  // namespace
