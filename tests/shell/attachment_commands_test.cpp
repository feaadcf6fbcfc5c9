// attachment_open and attachment_save through the real dispatcher, with the folders taken from the
// environment as the program takes them, and the opener recorded by the fake desktop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "attachments/attachment_content.hpp"
#include "attachments/file_name.hpp"
#include "base/encoding.hpp"
#include "platform/folders.hpp"
#include "support/command_env.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velmo::Json;

// Names the program's folder below the cache directory, so the open test can rebuild the path
// home/.cache/<id>/attachments from it.
constexpr const char* kAppId = "io.velmomail.desktop.app";
// Goes into the context as the service origin and must come back unchanged as the mark on each
// saved or opened file.
constexpr const char* kOrigin = "https://my.velmo.example";

// A file that cannot be opened reads as "", just like an empty one. Comparing with a non-empty
// text therefore also proves that the file exists, while an empty file needs a check of its size
// instead.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value of the mark of the web, or "" when the file has none.
std::string origin_mark(const fs::path& path) {
  // The attribute's value carries no closing zero, so the string is built from the returned size.
  // A value over 256 bytes makes the call fail and reads as "", as does every other error.
  char value[256];
  const ssize_t size = ::getxattr(path.c_str(), "user.xdg.origin.url", value, sizeof value);
  return size < 0 ? "" : std::string(value, static_cast<std::size_t>(size));
}

// Looks at the entry itself and not at a link's target. The mask keeps the set-id and sticky bits,
// so a result of 0700 also proves those clear; the 0 for a failed lookup matches no mode expected
// here.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Points HOME and the XDG variables into `home`, as a user's session would, and resolves the
// folders from them.
void use_home(velmo::testing::TestCommandEnv& t, const fs::path& home) {
  // The environment has to be set before the folders are resolved, because the result is kept in
  // t.env. A test that changes the environment or user-dirs.dirs later must resolve again.
  velmo::testing::use_home_only(home);
  t.env.folders = velmo::platform::resolve_folders(kAppId);
  t.context.service_origin = kOrigin;
}

// Takes the raw bytes and encodes them, so what it builds is well-formed base64. Tests of bad
// content write their arguments by hand.
Json attachment(std::string name, std::string_view bytes) {
  return Json{{"name", std::move(name)}, {"content", velmo::base64_encode(bytes)}};
}

// The members depend on their order: home is built from temp and downloads from home, and the
// constructor's body runs once all exist. The home folder itself is not created here, which lets a
// test prove that a refused call made no folder.
class Attachments : public ::testing::Test {
 protected:
  Attachments() { use_home(t, home); }
  // The answer of a save that succeeded: the new file's path.
  fs::path saved(const std::string& answer) {
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the next line leaves with an empty path instead of parsing an error text.
    // What follows "ok:" is JSON: ok:"/h/a.pdf" gives /h/a.pdf.
    EXPECT_EQ(answer.rfind("ok:", 0), 0u) << answer;
    if (answer.rfind("ok:", 0) != 0) return {};
    return Json::parse(answer.substr(3)).get<std::string>();
  }

  velmo::testing::TempDir temp;
  fs::path home = temp / "home";
  fs::path downloads = home / "Downloads";
  velmo::testing::TestCommandEnv t;
};

TEST_F(Attachments, SaveFindsFreeNamesAndMarksEveryFile) {
  ::testing::internal::CaptureStderr();
  // Standard error is captured across all five saves, since a file that could not be marked would
  // be reported there. The empty capture and the marks read below prove the same thing from two
  // sides.
  const auto first = saved(t.call("attachment_save", attachment("report.pdf", "one")));
  const auto second = saved(t.call("attachment_save", attachment("report.pdf", "two")));
  // The part up to the backslash is dropped, so this is a third report.pdf and gets the number 3
  // rather than a name of its own.
  const auto third = saved(t.call("attachment_save", attachment("dir\\report.pdf", "three")));
  const auto bare = saved(t.call("attachment_save", attachment("README", "")));
  const auto bare_two = saved(t.call("attachment_save", attachment("README", "x")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(first, downloads / "report.pdf");
  EXPECT_EQ(second, downloads / "report (2).pdf");
  EXPECT_EQ(third, downloads / "report (3).pdf");
  EXPECT_EQ(bare, downloads / "README");
  // Without an extension the number goes at the very end; with one it goes before the dot.
  EXPECT_EQ(bare_two, downloads / "README (2)");
  EXPECT_EQ(read_all(first), "one");
  EXPECT_EQ(read_all(second), "two");
  EXPECT_EQ(read_all(third), "three");
  EXPECT_EQ(fs::file_size(bare), 0u);
  for (const auto& file : {first, second, third, bare, bare_two}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(origin_mark(file), kOrigin);
  }
}

TEST_F(Attachments, SaveGoesToTheDownloadFolderOfTheUserDirs) {
  fs::create_directories(home / ".config");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // use_home resolves the folders again.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming files\"\n";
  use_home(t, home);
  const auto file = saved(t.call("attachment_save", attachment("a:b*c?.pdf", "x")));
  // The colon, the star and the question mark each become one underscore, while the space in the
  // configured folder's name is kept.
  EXPECT_EQ(file, home / "Incoming files" / "a_b_c_.pdf");
  EXPECT_TRUE(fs::is_regular_file(file));
}

// Every name the search meets is left as it was: a dangling link is not followed into creating
// its target, a link to a file does not lead to that file, a file or folder is not replaced.
TEST_F(Attachments, SaveNeverWritesThroughALinkOrOverAFile) {
  // Also creates the download folder, which the links and the file below need. The names up to
  // number 4 are then taken by a dangling link, a link to a file, a file and a folder, so 5 is the
  // first free one.
  fs::create_directories(downloads / "report (4).pdf");
  fs::create_directories(temp / "elsewhere");
  const auto victim = temp / "elsewhere" / "victim";
  const auto kept = temp / "elsewhere" / "kept";
  std::ofstream(kept) << "kept";
  fs::create_symlink(victim, downloads / "report.pdf");  // dangling
  fs::create_symlink(kept, downloads / "report (2).pdf");
  std::ofstream(downloads / "report (3).pdf") << "mine";

  const auto file = saved(t.call("attachment_save", attachment("report.pdf", "new")));
  EXPECT_EQ(file, downloads / "report (5).pdf");
  EXPECT_EQ(read_all(file), "new");
  // Asks without following links, so even a link left at the target's place would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  EXPECT_EQ(read_all(kept), "kept");
  EXPECT_EQ(read_all(downloads / "report (3).pdf"), "mine");
  EXPECT_TRUE(fs::is_symlink(downloads / "report.pdf"));
  EXPECT_TRUE(fs::is_directory(downloads / "report (4).pdf"));
}

// The variants of a name at the byte limit stay within it, so the search goes on past the first.
TEST_F(Attachments, SaveNumbersNamesAtTheByteLimit) {
  std::string name;
  // Each sign takes three bytes in UTF-8, so the whole name is 200 * 3 + 4 = 604 bytes.
  for (int i = 0; i < 200; ++i) name += "\u20ac";
  name += ".pdf";
  const auto first = saved(t.call("attachment_save", attachment(name, "1")));
  const auto second = saved(t.call("attachment_save", attachment(name, "2")));
  // 253 is 83 whole signs of three bytes plus ".pdf"; an 84th would make 256. The cut falls
  // between signs and keeps the extension.
  EXPECT_EQ(first.filename().string().size(), 253u);
  // With the first name's stem this one would be 249 + 8 = 257 bytes, so the stem has to shrink
  // further to make room for the number.
  EXPECT_TRUE(second.filename().string().ends_with(" (2).pdf"));
  EXPECT_LE(second.filename().string().size(), velmo::attachments::kMaxNameBytes);
  EXPECT_EQ(read_all(second), "2");
}

TEST_F(Attachments, ContentIsRefusedBeforeAnyFolderIsMade) {
  struct Case {
    const char* name;
    Json content;
    std::string answer;  // "{}" stands for the command's name
  };
  // The decoder is strict: it neither skips line breaks nor supplies missing padding. A value of
  // the wrong type is told apart from a text that does not decode.
  const Case cases[] = {
      {"line breaks", "QUJD\nQUJD", "err:not base64"},
      {"no padding", "QQ", "err:not base64"},
      {"not a string", 12, "err:invalid args `content` for command `{}`: invalid type: an integer, expected a string"},
  };
  for (const std::string command : {"attachment_save", "attachment_open"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(command + ": " + c.name);
      std::string expected = c.answer;
      // Only answers that name the command hold the placeholder; the others are compared as they
      // stand.
      if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, command);
      // The name is one that both commands accept, so the refusal can only come from the content.
      EXPECT_EQ(t.call(command, Json{{"name", "a.pdf"}, {"content", c.content}}), expected);
    }
  }
  EXPECT_EQ(t.call("attachment_save", Json{{"content", ""}}),
            "err:invalid args `name` for command `attachment_save`: command attachment_save missing required key name");
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(Attachments, TheLargestContentIsWrittenAndOneByteMoreIsRefused) {
  // The limit is inclusive and counts the decoded bytes, not the longer base64 text.
  const std::string bytes(velmo::attachments::kMaxAttachmentBytes, '\x5a');
  const auto file = saved(t.call("attachment_save", attachment("big.bin", bytes)));
  EXPECT_EQ(fs::file_size(file), velmo::attachments::kMaxAttachmentBytes);
  EXPECT_EQ(t.call("attachment_save", attachment("big.bin", bytes + "Z")), "err:too large");
  // big.bin is taken by the first save, so this is the name the refused one would have used.
  EXPECT_FALSE(fs::exists(downloads / "big (2).bin"));
}

TEST_F(Attachments, WithoutAHomeTheFoldersAreUnknown) {
  ::unsetenv("HOME");
  // Removing the variable has no effect on folders already resolved, hence the second call.
  t.env.folders = velmo::platform::resolve_folders(kAppId);
  EXPECT_EQ(t.call("attachment_save", attachment("a.pdf", "x")), "err:unknown path");
  EXPECT_EQ(t.call("attachment_open", attachment("a.pdf", "x")), "err:unknown path");
  // The type is judged first.
  EXPECT_EQ(t.call("attachment_open", attachment("a.exe", "x")), "err:save-only");
}

TEST_F(Attachments, OpenWritesAPrivateMarkedFileAndHandsItToTheOpener) {
  // The name tests three things at once: an extension in capitals is accepted, and the space and
  // the percent sign must be escaped in the address but not on disk.
  EXPECT_EQ(t.call("attachment_open", attachment("Report 100%.PDF", "pdf bytes")), "ok:null");
  EXPECT_EQ(t.call("attachment_open", attachment("Report 100%.PDF", "again")), "ok:null");
  ASSERT_EQ(t.app.opened.size(), 2u);
  EXPECT_NE(t.app.opened[0], t.app.opened[1]);  // each open gets a folder of its own

  const auto root = home / ".cache" / kAppId / "attachments";
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(root)) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.string());
    const auto name = folder.filename().string();
    // The folder's name is 32 lower-case hexadecimal digits, so it needs no escaping in the
    // address below.
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(mode_of(folder), 0700u);
    const auto file = folder / "Report 100%.PDF";
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(origin_mark(file), kOrigin);
    const std::string uri = "file://" + root.string() + "/" + name + "/Report%20100%25.PDF";
    // A directory is listed in no fixed order, so each folder may match either record. The two
    // records differ, as checked above, so both are accounted for.
    EXPECT_TRUE(t.app.opened[0] == uri || t.app.opened[1] == uri) << uri;
  }
}

TEST_F(Attachments, OpenRefusesUnlistedTypesWithoutLookingAtTheContent) {
  for (const char* name : {"notes.md", "archive.tar.gz", "README", "run.exe", ".pdf"}) {
    SCOPED_TRACE(name);
    // The content would not decode, so this answer shows that the type is judged first. A name
    // that is only ".pdf" does not count as a PDF.
    EXPECT_EQ(t.call("attachment_open", Json{{"name", name}, {"content", "not base64 at all"}}), "err:save-only");
  }
  EXPECT_TRUE(t.app.opened.empty());
  EXPECT_FALSE(fs::exists(home / ".cache"));
}

TEST_F(Attachments, OpenKeepsTheEndOfALongNameAndAnswersTheOpenersError) {
  // The name has 296 + 4 = 300 bytes and reaches the opener with 176 + 4 = 180, a shorter cut than
  // a save makes.
  const std::string name = std::string(296, 'n') + ".pdf";
  t.app.fail_open = true;
  EXPECT_EQ(t.call("attachment_open", attachment(name, "x")), "err:no handler for this address");
  // The fake records the address even when told to fail, so the file's name can be checked
  // although the command answered an error.
  ASSERT_EQ(t.app.opened.size(), 1u);
  EXPECT_TRUE(t.app.opened[0].ends_with("/" + std::string(176, 'n') + ".pdf"));
}

// A file system without user attributes: ramfs, mounted in a user and mount namespace of a child
// process, which works as root and as a plain user wherever user namespaces are allowed.
struct RamfsRun {
  std::string answer, error_stream, content, note;
};

// Runs in the forked child and never returns. Its results go back as files in `shared`, because
// the parent sees neither the child's memory nor its mount. It leaves by _exit, so the parent's
// copied objects, such as the temporary folder, are not destroyed here.
[[noreturn]] void save_on_ramfs(const fs::path& shared, const fs::path& mount_point) {
  auto give_up = [&](const char* step) {
    std::ofstream(shared / "note") << step << ": " << std::strerror(errno);
    ::_exit(77);
  };
  // Both ids must be read before unshare: in a new user namespace without a map they read as the
  // overflow id.
  const auto uid = ::getuid();
  const auto gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) give_up("unshare");
  // The order counts: an ordinary user may write gid_map only after setgroups is denied. Each map
  // takes a single write, which the temporary stream makes when it closes. For user 1000 the line
  // is "0 1000 1": one id, 0 inside for 1000 outside.
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (::mount("none", mount_point.c_str(), "ramfs", 0, nullptr) != 0) give_up("mount ramfs");

  // Redirects the descriptor itself, so the line is caught however the program writes it.
  const int log = ::open((shared / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(log, 2);
  // Declared outside the block so that it outlives the environment, which is destroyed at the
  // brace; _exit would not run its destructor.
  std::string answer;
  {
    velmo::testing::TestCommandEnv t;
    use_home(t, mount_point);
    answer = t.call("attachment_save", attachment("report.pdf", "on ramfs"));
  }
  std::ofstream(shared / "answer") << answer;
  // The ramfs is visible only in this namespace, so the saved file is copied out for the parent to
  // read.
  std::ofstream(shared / "content") << read_all(mount_point / "Downloads" / "report.pdf");
  ::_exit(0);
}

TEST(AttachmentMark, AFileSystemWithoutUserAttributesGetsTheLineAndKeepsTheFile) {
  velmo::testing::TempDir temp;
  fs::create_directories(temp / "mnt");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not come back from this call, or it would run the parent's checks and the rest
  // of the tests a second time.
  if (child == 0) save_on_ramfs(temp.path(), temp / "mnt");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 is what give_up exits with when the namespace or the mount is not to be had. That skips the
  // test, while any other non-zero status fails it.
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "NOT RUN: no user and mount namespace for a ramfs here (" << read_all(temp / "note")
                 << "); the line for a file system without user attributes is untested on this machine";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_all(temp / "answer"), "ok:\"" + (temp / "mnt" / "Downloads" / "report.pdf").string() + "\"");
  EXPECT_EQ(read_all(temp / "content"), "on ramfs");
  // The whole stream is compared, so the failed mark costs exactly one line and the save still
  // answers ok.
  EXPECT_EQ(read_all(temp / "stderr"), "could not mark a saved attachment as downloaded: Operation not supported\n");
}

}  // namespace
