/*
 * Checks how a first start claims a folder with a socket in it and how later starts hand their
 * arguments to it. The message tests cover the frame, a four-byte length followed by a JSON body,
 * and the trimming of messages that are too long. The socket tests run claim_instance against a
 * live listener, with raw peers, a peer of another user and a real second process. An Inbox
 * collects what the listener delivers on its own thread, so tests wait on its promise or lock its
 * mutex before reading.
 */
#include "framework/single_instance.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>

#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

namespace {

using velmo::framework::InstanceMessage;
using velmo::framework::InstanceRole;

// Collects what later starts hand over; the listener calls it on its own thread.
struct Inbox {
  // Guards messages and signalled, which the listener's thread writes while the test reads.
  std::mutex mutex;
  std::vector<InstanceMessage> messages;
  std::promise<void> first;
  bool signalled = false;
  velmo::framework::InstanceListener::Callback callback() {
    // The callback holds a pointer to this Inbox, so the Inbox must outlive the listener. The
    // tests declare it before the claim for that reason.
    return [this](InstanceMessage message) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
      // A promise can be fulfilled only once; a second set_value would throw, so later messages
      // skip it.
      if (!signalled) first.set_value(), signalled = true;
    };
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Connects to the listener as a raw peer, sends `bytes`, and tells whether a receipt came back.
  bool send_raw(std::string_view bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit into the fixed array sun_path, with its closing zero.
    std::strcpy(address.sun_path, (m_folder / "instance.sock").c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    (void)!::write(fd, bytes.data(), bytes.size());
    char receipt = 0;
    // Waits until the listener answers or closes the connection; end of file and an error both
    // count as no receipt.
    const bool answered = ::read(fd, &receipt, 1) == 1;
    ::close(fd);
    return answered;
  }

  velmo::testing::TempDir m_temp;
  // Built from m_temp, so it must be declared after it. The folder itself is not created here,
  // which leaves that to claim_instance.
  std::filesystem::path m_folder = m_temp / "app";
};

TEST(InstanceMessageFrame, CarriesArgumentsAndFolderBehindItsLength) {
  // The empty argument and the non-ASCII one must survive the round trip too.
  const InstanceMessage message{{"/usr/bin/velmo-mail", "mailto:a@b.example", "", "ü"}, "/home/u"};
  const auto frame = velmo::framework::encode_instance_message(message);
  ASSERT_GE(frame.size(), 4u);
  // The length is big-endian: bytes 00 00 01 02 give 258. Going through uint8_t first keeps a byte
  // such as FF from being sign-extended to FFFFFFFF where char is signed.
  const auto length = (std::uint32_t(std::uint8_t(frame[0])) << 24) | (std::uint32_t(std::uint8_t(frame[1])) << 16) |
                      (std::uint32_t(std::uint8_t(frame[2])) << 8) | std::uint32_t(std::uint8_t(frame[3]));
  EXPECT_EQ(length, frame.size() - 4);
  EXPECT_EQ(velmo::framework::decode_instance_body(std::string_view(frame).substr(4)), message);
}

TEST(InstanceMessageFrame, RefusesBodiesOfAnyOtherForm) {
  // Besides wrong types, a body is refused for an extra key, for a repeated key even with the same
  // value, and for text after the closing brace.
  for (const char* body :
       {"", "[]", R"({"args":[],"cwd":1})", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
        R"({"args":[],"cwd":"/","more":0})", R"({"args":[],"cwd":"/","cwd":"/"})", R"({"args":[],"cwd":"/"}x)"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(velmo::framework::decode_instance_body(body).has_value());
  }
  EXPECT_FALSE(velmo::framework::decode_instance_body(std::string(velmo::framework::kMaxInstanceMessage + 1, ' ')));
}

TEST(InstanceMessageFrame, LeavesOutOnlyWhatWouldPassTheLimit) {
  // "mailto:" has 7 characters, so the whole link is exactly 65,536 bytes long.
  const std::string link = "mailto:" + std::string(65536 - 7, 'a');
  // Escaped, the link takes 7 + 65,529 × 6 = 393,181 bytes, which still fits.
  const std::string escaped_link = "mailto:" + std::string(65536 - 7, '\x01');  // 6 bytes each in JSON
  struct Case {
    const char* name;
    std::size_t links;
    const std::string* link;
    std::size_t dropped;
  };
  // For the last case, 128 links would take 8,388,992 bytes, 384 more than 8 MiB, before anything
  // else is counted. So 127 stay and 73 are dropped.
  const Case cases[] = {
      {"past the old 1 MiB", 40, &link, 0},
      {"a longest link escaped whole", 1, &escaped_link, 0},
      {"more than the system passes", 200, &link, 200 - 127},  // 127 links of 65,539 JSON bytes fit in 8 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceMessage message{{"/usr/bin/velmo-mail"}, "/home/u"};
    message.args.insert(message.args.end(), c.links, *c.link);
    message.args.push_back("velmomail://compose");  // short: still fits after longer ones were left out
    auto fitted = message;
    // Works on the message in place and returns how many arguments it left out. The program path
    // and the short last argument must both remain.
    EXPECT_EQ(velmo::framework::fit_instance_message(fitted), c.dropped);
    EXPECT_EQ(fitted.args.size(), message.args.size() - c.dropped);
    EXPECT_EQ(fitted.args.front(), "/usr/bin/velmo-mail");
    EXPECT_EQ(fitted.args.back(), "velmomail://compose");
    const auto frame = velmo::framework::encode_instance_message(fitted);
    EXPECT_LE(frame.size() - 4, velmo::framework::kMaxInstanceMessage);
    EXPECT_EQ(velmo::framework::decode_instance_body(std::string_view(frame).substr(4)), fitted);
  }
}

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirst) {
  Inbox inbox;
  auto first = velmo::framework::claim_instance(m_folder, {{"velmo"}, "/"}, inbox.callback());
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(first.value().role, InstanceRole::First);
  struct stat info {};
  ASSERT_EQ(::stat(m_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const InstanceMessage later{{"velmo", "velmomail://compose"}, "/tmp"};
  // This start must hand over, so its own callback must not be called.
  auto second = velmo::framework::claim_instance(m_folder, later, [](InstanceMessage) { FAIL(); });
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second.value().role, InstanceRole::HandedOver);
  EXPECT_EQ(second.value().listener, nullptr);
  // Delivery happens on the listener's thread, so the test waits for it, but for 5 seconds at
  // most.
  ASSERT_EQ(inbox.first.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0], later);
}

TEST_F(SingleInstanceTest, ASocketFileWithoutAListenerIsReplaced) {
  ASSERT_TRUE(std::filesystem::create_directories(m_folder));
  ::chmod(m_folder.c_str(), 0755);  // a folder left open is closed again
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (m_folder / "instance.sock").c_str());
  // Binding creates the socket file. Without a call to listen, a later connect to it is refused,
  // as after a program that ended without tidying up.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);  // the file stays, nobody listens

  Inbox inbox;
  auto claim = velmo::framework::claim_instance(m_folder, {{"velmo"}, "/"}, inbox.callback());
  ASSERT_TRUE(claim.ok()) << claim.error().message;
  EXPECT_EQ(claim.value().role, InstanceRole::First);
  struct stat info {};
  ASSERT_EQ(::stat(m_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Destroying the listener must remove the socket file.
  claim.value().listener.reset();
  EXPECT_FALSE(std::filesystem::exists(m_folder / "instance.sock"));  // the listener takes its file along
}

TEST_F(SingleInstanceTest, MalformedOrOversizedFramesAreDroppedAndTheListenerGoesOn) {
  Inbox inbox;
  auto claim = velmo::framework::claim_instance(m_folder, {{"velmo"}, "/"}, inbox.callback());
  ASSERT_TRUE(claim.ok()) << claim.error().message;
  EXPECT_FALSE(send_raw(std::string("\x7f\xff\xff\xff", 4)));  // claims 2 GiB
  // The explicit length 4 keeps the zero bytes, which would otherwise end the string at once. The
  // frame's length of 2 is right for "[]", so it is the form of the body that gets it refused.
  EXPECT_FALSE(send_raw(std::string("\0\0\0\x02", 4) + "[]"));
  // Only half of the length is sent and the connection stays open, so this call returns only once
  // the listener gives up on the peer.
  EXPECT_FALSE(send_raw(std::string("\0\0", 2)));  // cut short
  auto later = velmo::framework::claim_instance(m_folder, {{"velmo", "x"}, "/"}, nullptr);
  ASSERT_TRUE(later.ok()) << later.error().message;
  EXPECT_EQ(later.value().role, InstanceRole::HandedOver);
  std::lock_guard lock(inbox.mutex);
  // One message means that none of the three bad frames was delivered. There is no wait before it,
  // so the callback is also expected to have run by the time the later claim returned.
  EXPECT_EQ(inbox.messages.size(), 1u);
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  Inbox inbox;
  auto claim = velmo::framework::claim_instance(m_folder, {{"velmo"}, "/"}, inbox.callback());
  ASSERT_TRUE(claim.ok()) << claim.error().message;
  // Open the way on purpose, so that only the peer check stands between the other user and us.
  ::chmod(m_folder.c_str(), 0755);
  ::chmod((m_folder / "instance.sock").c_str(), 0777);
  ::chmod(m_folder.parent_path().c_str(), 0755);

  // Made before the fork: the child of a threaded process must not allocate.
  const auto frame = velmo::framework::encode_instance_message({{"velmo", "mailto:x"}, "/"});
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (m_folder / "instance.sock").c_str());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after giving up root the process may no longer change it. The
    // exit code tells the outcome: 2 for no change of user, 3 for no connection, 4 for a receipt,
    // 0 for a refusal.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    // The listener may already have closed the refused connection: that must not kill the child.
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char receipt = 0;
    ::_exit(::read(fd, &receipt, 1) == 1 ? 4 : 0);  // 0: closed without a receipt
  }
  int status = 0;
  // Once the child has ended, the listener has already closed its connection, so the inbox can be
  // checked without a timed wait.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard lock(inbox.mutex);
  EXPECT_TRUE(inbox.messages.empty());
}

TEST_F(SingleInstanceTest, LinksPastTheOldLimitAreAllHandedOver) {
  Inbox inbox;
  auto first = velmo::framework::claim_instance(m_folder, {{"velmo"}, "/"}, inbox.callback());
  ASSERT_TRUE(first.ok()) << first.error().message;
  InstanceMessage later{{"velmo"}, "/tmp"};
  // 40 links of 65,536 bytes make 2.5 MiB. The comparison at the end shows that none was left out
  // or changed.
  later.args.insert(later.args.end(), 40, "mailto:" + std::string(65536 - 7, 'b'));
  auto second = velmo::framework::claim_instance(m_folder, later, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second.value().role, InstanceRole::HandedOver);
  ASSERT_EQ(inbox.first.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0], later);
}

// A real second start of the program's framework, with 1.3 MiB of links on its command line: it
// hands them over and ends with 0, as any later start does.
TEST_F(SingleInstanceTest, ASecondStartWithLongLinksEndsNormally) {
  const std::string app_id = "io.velmomail.test.second";
  const auto runtime = m_folder.parent_path() / "runtime";
  Inbox inbox;
  // The child derives its folder from XDG_RUNTIME_DIR and the app id, so the first instance must
  // claim that same path.
  auto first = velmo::framework::claim_instance(runtime / app_id, {{"velmo"}, "/"}, inbox.callback());
  ASSERT_TRUE(first.ok()) << first.error().message;

  std::vector<std::string> args{VELMO_SECOND_START_PATH, app_id};
  args.insert(args.end(), 20, "mailto:" + std::string(65536 - 7, 'c'));
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change or go away before the spawn.
  // The same holds for env_texts and envp below.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_texts = velmo::testing::environment_with({{"XDG_RUNTIME_DIR", runtime.string()}});
  auto envp = velmo::testing::environment_pointers(env_texts);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // The helper's own main returns only 3 or 4, so 0 shows that the framework ended the process
  // itself after handing over.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(inbox.first.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.messages.size(), 1u);
  // 1 + 1 + 20 = 22, so no link was dropped on the way.
  EXPECT_EQ(inbox.messages[0].args.size(), 22u);  // the program path, the app id and the links
}

}  // namespace
