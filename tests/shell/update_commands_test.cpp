// The update commands through the real dispatcher, against the fake service serving a manifest
// and packages signed by Debian's minisign, installing into a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "net/engine.hpp"
#include "support/command_env.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "updater/minisign_tool.hpp"
#include "updater/pending.hpp"
#include "updater/updater.hpp"

namespace {

using velmo::Json;
using velmo::testing::Answer;
using velmo::testing::read_text;

// Runs update_check and update_install through the command environment and compares their whole
// answer texts, the requests the fake service got, the bytes of the executable on disk and the
// recorded restarts. A check that finds a newer version leaves it in the shared Pending; an
// install takes it from there, downloads the package, verifies it and replaces the executable
// before it asks for the restart. Each test therefore scripts the manifest, checks, scripts the
// package and then installs, in that order. An install uses the pending update up whether it
// succeeds or is refused, so another install needs another check.
constexpr const char* kManifestPath = "/desktop/latest.json";
constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";
constexpr const char* kNewProgram = "#!/bin/sh\necho new\n";
// The package limit given to the updater, 65536 bytes. The too-large cases go one byte over it, to
// 65537.
constexpr std::size_t kPackageCap = 64 * 1024;

// Takes the place of a real restart. It notes the path together with the file's content at that
// moment, so a test can tell that the new program was already in place when the restart was asked
// for. It returns an error on every call, which is why a complete, successful install answers
// "err:restart recorded" in these tests.
class RecordingRestarter final : public velmo::updater::Restarter {
 public:
  velmo::Error restart(const std::filesystem::path& executable) override {
    const std::lock_guard hold(m_mutex);
    m_restarts.push_back({executable, read_text(executable)});
    return velmo::Error{"restart recorded"};
  }
  // Returns a copy made under the lock, so the caller can go through it while restart() may still
  // add entries.
  std::vector<std::pair<std::filesystem::path, std::string>> restarts() {
    const std::lock_guard hold(m_mutex);
    return m_restarts;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::filesystem::path, std::string>> m_restarts;
};

class UpdateCommands : public ::testing::Test {
 protected:
  // Writes the old program, then registers the shared Pending and the Updater that the commands
  // look up. If the signing tool is not usable the fatal assertion ends the setup, and GoogleTest
  // does not run the test body.
  void SetUp() override {
    ASSERT_TRUE(m_tool.ok());
    std::ofstream(target()) << kOldProgram;
    // The install test expects the same mode on the replaced file, so it is set here and not left
    // to the umask.
    std::filesystem::permissions(target(), std::filesystem::perms(0755));
    // The running version in these tests: 0.2.0 counts as newer, while 0.1.0, 0.0.9 and 0.1.0-rc.1
    // do not.
    m_t.context.version = "0.1.0";
    configure(m_tool.public_key_line());
    m_t.states.manage(m_pending);
    auto options = velmo::updater::updater_client_options("0.1.0");
    options.ca_file = m_service.ca_file();
    options.connect_to = {m_service.connect_to("service.test"), m_service.connect_to("other.test")};
    options.proxy = velmo::net::ProxyPolicy::None;
    options.connect_timeout = std::chrono::seconds(5);
    velmo::updater::UpdaterLimits limits;
    limits.max_package_bytes = kPackageCap;
    limits.manifest_timeout = std::chrono::seconds(20);
    limits.download_timeout = std::chrono::seconds(20);
    m_t.states.manage(std::make_shared<velmo::updater::Updater>(m_engine, options, target(), m_restarter, limits));
  }

  // Builds the whole plugin settings anew, so endpoints changed by an earlier step go back to the
  // normal one. A null key leaves the "pubkey" member out; every other value, even a number or an
  // array, is stored as given so that the updater has to judge it.
  void configure(Json pubkey, Json require_signed_version = true) {
    Json updater = {{"endpoints", Json::array({"https://service.test/desktop/latest.json"})},
                    {"requireSignedVersion", std::move(require_signed_version)}};
    if (!pubkey.is_null()) updater["pubkey"] = std::move(pubkey);
    m_t.context.plugins = {{"updater", std::move(updater)}};
  }

  std::filesystem::path target() const { return m_folder / "velmo-mail"; }

  // A manifest offering `version` with the package at /pkg under `signature`.
  void offer(const std::string& version, const std::string& signature, Json notes = nullptr) {
    // Puts the package address and signature under a platform entry; a manifest with both at the
    // top level is covered by the URL test below. Null notes are written as a JSON null, and the
    // check answers them as null.
    Json manifest = {
        {"version", version},
        {"notes", std::move(notes)},
        {"platforms", {{"linux-x86_64", {{"url", "https://service.test/pkg"}, {"signature", signature}}}}}};
    m_service.script(kManifestPath, Answer::json(200, manifest.dump()));
  }
  void serve_package(std::string bytes) {
    Answer answer;
    answer.body = std::move(bytes);
    m_service.script("/pkg", std::move(answer));
  }

  // The executable is the old one and nothing else was left beside it.
  void expect_nothing_installed() {
    // Holds only in a test where no install has succeeded yet, because the restart record is never
    // cleared.
    EXPECT_EQ(read_text(target()), kOldProgram);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.path()))
      names.push_back(entry.path().filename());
    // The comparison is with the full listing, so a download or backup left behind would show up
    // by its name.
    EXPECT_EQ(names, std::vector<std::string>{"velmo-mail"});
    EXPECT_TRUE(m_restarter->restarts().empty());
  }

  // Counts everything received since the fixture was made, for either host name; callers compare
  // two readings or expect zero.
  std::size_t requests() const { return m_service.received().size(); }

  velmo::testing::MinisignTool m_tool;
  velmo::testing::TempDir m_folder;
  // Answers as "other.test" too, so that a request sent off the service's host shows.
  velmo::testing::FakeService m_service{velmo::testing::FakeServiceOptions{{"service.test", "other.test"}}};
  velmo::testing::TestCommandEnv m_t;
  velmo::net::Engine m_engine{m_t.runtime.io()};  // before the runtime of m_t goes
  // The same object the commands reach through the state registry, kept here so that a test can
  // look at the pending update itself. Take its mutex before reading it.
  std::shared_ptr<velmo::updater::Pending> m_pending = std::make_shared<velmo::updater::Pending>();
  std::shared_ptr<RecordingRestarter> m_restarter = std::make_shared<RecordingRestarter>();
};

TEST_F(UpdateCommands, WithoutAKeyNothingIsCheckedAndNothingCanBeInstalled) {
  // Values that all count as no key: an empty or blank text, a missing member (from null) and
  // values that are not text.
  const Json keys[] = {"", nullptr, 5, Json::array({"k"}), " \t\n", "\xC2\xA0\xE3\x80\x80 "};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.dump());
    configure(key);
    EXPECT_EQ(m_t.call("update_check"), R"(ok:{"status":"not-configured"})");
    EXPECT_EQ(m_t.call("update_install"), "err:no update to install");
  }
  // The answer comes from the settings alone: without a key not even the manifest is fetched.
  EXPECT_EQ(requests(), 0u);
  expect_nothing_installed();
}

TEST_F(UpdateCommands, TheBuiltInConfigurationHasNoKey) {
  // Replaces the whole context, including the test key that the setup configured.
  m_t.context = velmo::config::generated_context();
  if (!m_t.context.updater_pubkey.empty()) GTEST_SKIP() << "this build carries an update key";
  EXPECT_EQ(m_t.call("update_check"), R"(ok:{"status":"not-configured"})");
  EXPECT_EQ(m_t.call("update_install"), "err:no update to install");
  EXPECT_EQ(requests(), 0u);
}

TEST_F(UpdateCommands, ASignedNewerVersionIsInstalledAndTheNewProgramStarted) {
  struct Case {
    const char* name;
    bool legacy;
    Json notes;
    const char* answer;
  };
  const Case cases[] = {
      {"prehashed, no notes", false, nullptr, R"(ok:{"status":"available","version":"0.2.0","notes":null})"},
      {"legacy, notes", true, "Faster sync", R"(ok:{"status":"available","version":"0.2.0","notes":"Faster sync"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from the old program again, so the second one proves its own replacement.
    // Opening an existing file this way empties it but keeps its mode.
    std::ofstream(target()) << kOldProgram;
    // The version is one of several tab-separated fields in the trusted comment and need not come
    // first.
    offer("0.2.0", m_tool.sign(kNewProgram, "timestamp:1700000000\tversion:0.2.0", c.legacy), c.notes);
    EXPECT_EQ(m_t.call("update_check"), c.answer);
    serve_package(kNewProgram);
    // This is the answer of a full success: the restarter's error is passed on after the file was
    // replaced.
    EXPECT_EQ(m_t.call("update_install"), "err:restart recorded");
    EXPECT_EQ(read_text(target()), kNewProgram);
    EXPECT_EQ(std::filesystem::status(target()).permissions(), std::filesystem::perms(0755));
    // The successful install has used the pending update up, so a repeat finds nothing and sends
    // no request.
    EXPECT_EQ(m_t.call("update_install"), "err:no update to install");
  }
  const auto restarts = m_restarter->restarts();
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_EQ(restarts[0].first, target());
  EXPECT_EQ(restarts[0].second, kNewProgram);
  const auto received = m_service.received();
  // Two rounds with one manifest and one package request each; the repeated installs add none.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].target, kManifestPath);
  EXPECT_EQ(received[1].target, "/pkg");
}

// A backslash is a path separator to the URL parser; a looser reader takes "service.test\" for a
// user name and fetches from "other.test". Both fetches go out as the parser serialized them.
TEST_F(UpdateCommands, TheManifestAndThePackageAreFetchedAsTheirUrlsAreSerialized) {
  m_t.context.plugins["updater"]["endpoints"] = {R"(https://service.test\@other.test/desktop/latest.json)"};
  // Here the address and signature sit at the top level and "notes" is missing, which is answered
  // as null. The address lacks the slashes after the scheme and has spaces and a fragment: it must
  // become host service.test with path /@other.test/p%20k%20g, and "#signed" is not sent.
  const Json manifest = {{"version", "0.2.0"},
                         {"url", R"(https:service.test\@other.test/p k g#signed)"},
                         {"signature", m_tool.sign(kNewProgram, "version:0.2.0")}};
  m_service.script("/@other.test/desktop/latest.json", Answer::json(200, manifest.dump()));
  EXPECT_EQ(m_t.call("update_check"), R"(ok:{"status":"available","version":"0.2.0","notes":null})");
  Answer package;
  package.body = kNewProgram;
  m_service.script("/@other.test/p%20k%20g", package);
  EXPECT_EQ(m_t.call("update_install"), "err:restart recorded");
  EXPECT_EQ(read_text(target()), kNewProgram);

  const auto received = m_service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].target, "/@other.test/desktop/latest.json");
  EXPECT_EQ(received[1].target, "/@other.test/p%20k%20g");
  // Both names reach the same fake service, so the path alone would not show which host was meant;
  // the Host header does.
  for (const auto& request : received) EXPECT_EQ(request.header("host"), "service.test") << request.target;
}

TEST_F(UpdateCommands, UpToDateLeavesAnEarlierUpdatePending) {
  offer("0.2.0", m_tool.sign(kNewProgram, "version:0.2.0"));
  EXPECT_EQ(m_t.call("update_check"), R"(ok:{"status":"available","version":"0.2.0","notes":null})");
  // The same version, an older one, and a pre-release of the running version, which sorts below
  // 0.1.0 itself.
  for (const char* version : {"0.1.0", "0.0.9", "0.1.0-rc.1"}) {
    SCOPED_TRACE(version);
    offer(version, m_tool.sign(kNewProgram, std::string("version:") + version));
    EXPECT_EQ(m_t.call("update_check"), R"(ok:{"status":"up-to-date"})");
  }
  // The lock lasts until the test ends, so keep command calls above this line.
  const std::lock_guard hold(m_pending->mutex);
  ASSERT_TRUE(m_pending->update.has_value());
  EXPECT_EQ(m_pending->update->version, "0.2.0");
}

TEST_F(UpdateCommands, AFailedCheckAnswersWhyAndLeavesPendingAlone) {
  // Fills Pending first; otherwise the last assertions could not tell an untouched update from
  // none at all.
  offer("0.2.0", m_tool.sign(kNewProgram, "version:0.2.0"));
  ASSERT_EQ(m_t.call("update_check"), R"(ok:{"status":"available","version":"0.2.0","notes":null})");

  struct Case {
    const char* name;
    Answer manifest;
    const char* reason;
  };
  Answer too_large = Answer::json(200, "{}");
  // Announces 65537 bytes over a two-byte body, so the refusal has to come from the announced
  // length.
  too_large.content_length = 64 * 1024 + 1;
  // Chunked framing announces no total, so the size shows only as the data arrives: 16 chunks of
  // 4096 bytes make 65536, and the 17th goes past that.
  Answer too_large_chunked = Answer::json(200, std::string(64 * 1024 + 1, ' ') + "{}");
  too_large_chunked.framing = Answer::Framing::Chunked;
  too_large_chunked.chunk_bytes = 4096;
  Answer redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "/elsewhere.json"}};
  const Case cases[] = {
      {"not JSON", Answer::json(200, "<html>"), "the update manifest is not JSON"},
      {"no version", Answer::json(200, R"({"url":"https://service.test/pkg","signature":"s"})"),
       "the update manifest has no \"version\""},
      {"no signature", Answer::json(200, R"({"version":"0.3.0","url":"https://service.test/pkg"})"),
       "the update manifest has no \"signature\""},
      {"a 404", Answer::json(404, "{}"), "the update manifest answered with status 404"},
      {"a redirect, not followed", redirect, "the update manifest answered with status 302"},
      {"announced too large", too_large, "the update manifest is too large"},
      {"chunked too large", too_large_chunked, "the update manifest is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_service.script(kManifestPath, c.manifest);
    // The reason is written through Json so that the quotes in texts such as no "version" are
    // escaped as they are in the answer.
    EXPECT_EQ(m_t.call("update_check"),
              std::string(R"(ok:{"status":"failed","reason":)") + Json(c.reason).dump() + "}");
  }

  // An endpoint nobody listens on, and settings the updater refuses.
  m_t.context.plugins["updater"]["endpoints"] = {"https://127.0.0.1:1/desktop/latest.json"};
  EXPECT_EQ(m_t.call("update_check"),
            R"(ok:{"status":"failed","reason":"could not fetch the update manifest: could not connect"})");
  m_t.context.plugins["updater"]["endpoints"] = Json::array();
  EXPECT_EQ(m_t.call("update_check"), R"(ok:{"status":"failed","reason":"no update endpoint is configured"})");
  m_t.context.plugins["updater"]["endpoints"] = {"http://service.test/desktop/latest.json"};
  EXPECT_EQ(m_t.call("update_check"), R"(ok:{"status":"failed","reason":"an update endpoint is not an https URL"})");
  // Also restores the https endpoint, which leaves the key as the one setting to refuse.
  configure("RWSnotakey");
  EXPECT_EQ(m_t.call("update_check"),
            R"(ok:{"status":"failed","reason":"the update key is not a minisign public key"})");

  const std::lock_guard hold(m_pending->mutex);
  ASSERT_TRUE(m_pending->update.has_value());
  // Still the first version, although one refused manifest named 0.3.0.
  EXPECT_EQ(m_pending->update->version, "0.2.0");
}

TEST_F(UpdateCommands, EveryRefusedPackageInstallsNothingAndUsesTheUpdateUp) {
  velmo::testing::MinisignTool other;
  ASSERT_TRUE(other.ok());
  const std::string good = m_tool.sign(kNewProgram, "version:0.2.0");
  std::string tampered_comment = good;
  // Swaps the 13 characters of "version:0.2.0" for as many others without signing again. The
  // package signature still fits, but the one over the trusted comment does not.
  tampered_comment.replace(tampered_comment.find("version:0.2.0"), 13, "version:0.2.1");
  Answer announced_too_large;
  announced_too_large.body = kNewProgram;
  announced_too_large.content_length = kPackageCap + 1;
  Answer chunked_too_large;
  // Really sends 65537 bytes: eight chunks of 8192 reach the limit exactly and the ninth carries
  // the byte too many.
  chunked_too_large.body = std::string(kPackageCap + 1, 'x');
  chunked_too_large.framing = Answer::Framing::Chunked;
  chunked_too_large.chunk_bytes = 8192;

  struct Case {
    const char* name;
    std::string signature;
    std::optional<Answer> package;  // nothing: no download is made
    const char* error;
  };
  auto package = [](std::string bytes) {
    Answer answer;
    answer.body = std::move(bytes);
    return answer;
  };
  const Case cases[] = {
      {"a tampered package", good, package(std::string(kNewProgram) + "echo tampered\n"),
       "the update's signature does not match it"},
      {"a tampered trusted comment", tampered_comment, package(kNewProgram),
       "the update signature's trusted comment does not match it"},
      {"another key", other.sign(kNewProgram, "version:0.2.0"), package(kNewProgram),
       "the update is signed with another key"},
      {"signed for another version", m_tool.sign(kNewProgram, "version:0.3.0"), package(kNewProgram),
       "the update's signature does not name its version"},
      {"signed without a version", m_tool.sign(kNewProgram, "timestamp:1700000000\tfile:velmo-mail"),
       package(kNewProgram), "the update's signature does not name its version"},
      {"a broken signature", "untrusted comment: x\n", std::nullopt, "the update signature is malformed"},
      {"announced too large", good, announced_too_large, "the update package is too large"},
      {"chunked too large", good, chunked_too_large, "the update package is too large"},
      {"a 404", good, Answer::json(404, "{}"), "the update download answered with status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.2.0", c.signature);
    // Even the malformed signature is answered as available here: the check does not judge
    // signatures, the install does.
    ASSERT_EQ(m_t.call("update_check"), R"(ok:{"status":"available","version":"0.2.0","notes":null})");
    const auto before = requests();
    if (c.package) m_service.script("/pkg", *c.package);
    EXPECT_EQ(m_t.call("update_install"), std::string("err:") + c.error);
    // One more request when a package was scripted, none for the malformed signature, which is
    // refused before the download.
    EXPECT_EQ(requests(), before + (c.package ? 1 : 0));
    expect_nothing_installed();
    // A refused install uses the update up too, so each case has to offer and check again.
    EXPECT_EQ(m_t.call("update_install"), "err:no update to install");
  }
}

TEST_F(UpdateCommands, WithoutTheVersionRequirementAnyTrustedCommentIsAccepted) {
  configure(m_tool.public_key_file(), false);  // the key file form works as well as its line
  // The same trusted comment is refused in the test above, where the version requirement is on.
  offer("0.2.0", m_tool.sign(kNewProgram, "timestamp:1700000000\tfile:velmo-mail"));
  ASSERT_EQ(m_t.call("update_check"), R"(ok:{"status":"available","version":"0.2.0","notes":null})");
  serve_package(kNewProgram);
  EXPECT_EQ(m_t.call("update_install"), "err:restart recorded");
  EXPECT_EQ(read_text(target()), kNewProgram);
}

}  // namespace
