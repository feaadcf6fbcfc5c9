/*
 * Checks whole-file writing and reading on a real temporary folder. A write goes through a
 * temporary file next to the target, so the tests look at three things afterwards: the target's
 * content, its permission bits, and whether the temporary file is gone. Failures are provoked with
 * a locked folder and with a plain file where a folder is needed.
 */
#include "base/atomic_file.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  velmo::testing::TempDir m_temp;
  // Refers into m_temp, so it must stay declared after it.
  const std::filesystem::path& m_dir = m_temp.path();
};

// Just the last extension is replaced: x.tar.gz becomes x.tar.tmp. The tests below rely on this
// rule when they plant or look for panics.tmp beside panics.json.
TEST(AtomicTempPath, ReplacesTheExtensionOrAddsOne) {
  EXPECT_EQ(velmo::atomic_temp_path("/a/panics.json"), "/a/panics.tmp");
  EXPECT_EQ(velmo::atomic_temp_path("/a/secrets.vault"), "/a/secrets.tmp");
  EXPECT_EQ(velmo::atomic_temp_path("/a/installed"), "/a/installed.tmp");
  EXPECT_EQ(velmo::atomic_temp_path("/a/x.tar.gz"), "/a/x.tar.tmp");
}

TEST_F(AtomicFileTest, CreatesMissingFoldersPrivatelyAndReplacesWhole) {
  const auto target = m_dir / "a" / "b" / "panics.json";
  ASSERT_TRUE(velmo::write_file_atomic(target, "first, and longer").ok());
  // Shorter than the first text, so bytes left over from it would show in the comparison.
  ASSERT_TRUE(velmo::write_file_atomic(target, "second").ok());
  EXPECT_EQ(read(target), "second");
  EXPECT_FALSE(std::filesystem::exists(m_dir / "a" / "b" / "panics.tmp"));

  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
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

TEST_F(AtomicFileTest, StaleTemporaryFileIsReusedAndNarrowed) {
  const auto target = m_dir / "panics.json";
  {
    // The inner block closes the stream, so the long text is on disk before the write under test
    // begins. Mode 0644 is set by hand to make the leftover wider than the 0600 expected at the
    // end.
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
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  // The first write creates the folder and the old content. Mode 0500 then still lets the folder
  // be entered but nothing be created in it. Access is restored before the checks, so a failed
  // check cannot leave a folder that TempDir is unable to empty.
  const auto target = m_dir / "locked" / "panics.json";
  ASSERT_TRUE(velmo::write_file_atomic(target, "old").ok());
  ::chmod((m_dir / "locked").c_str(), 0500);
  const auto written = velmo::write_file_atomic(target, "new");
  ::chmod((m_dir / "locked").c_str(), 0700);
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(std::filesystem::exists(m_dir / "locked" / "panics.tmp"));
}

TEST_F(AtomicFileTest, FolderThatIsAFileIsAnError) {
  { std::ofstream blocker(m_dir / "file"); }
  const auto written = velmo::write_file_atomic(m_dir / "file" / "x.json", "{}");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message.find("cannot create the folder"), std::string::npos);
}

TEST_F(AtomicFileTest, ReadTellsMissingFromFailed) {
  // The optional second argument tells why a read failed, so a caller can treat an absent file
  // differently from an unreadable one.
  velmo::ReadError kind{};
  EXPECT_FALSE(velmo::read_file(m_dir / "nothing", &kind).ok());
  EXPECT_EQ(kind, velmo::ReadError::NotFound);
  EXPECT_FALSE(velmo::read_file(m_dir, &kind).ok());  // a folder: exists, cannot be read
  EXPECT_EQ(kind, velmo::ReadError::Failed);
  ASSERT_TRUE(velmo::write_file_atomic(m_dir / "x", std::string(40000, 'x')).ok());
  auto text = velmo::read_file(m_dir / "x");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value().size(), 40000u);
}

}  // namespace
