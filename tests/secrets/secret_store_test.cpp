/*
 * Starts a SecretStore against a temporary folder and a scripted keyring, then compares its status
 * JSON, its standard error output, the keyring's contents and the files left behind. The folder
 * may hold the fallback choice, the vault and the installation marker; together with the keyring
 * they decide whether the store ends ready, locked or in need of a choice. The start-up runs at
 * the first status or handle call, not in the constructor, so the captures can begin after the
 * store is built. The last tests read the choice file directly, including files that would block a
 * plain read.
 */
#include "secrets/secret_store.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "secrets/fake_backend.hpp"
#include "secrets/memory_backend.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using velmo::Error;
using velmo::Result;
using velmo::secrets::SecretBackend;
using velmo::secrets::SecretStore;
using velmo::testing::FakeBackend;
namespace fs = std::filesystem;

// Appears both in the status reason and after "no OS keyring: " on standard error. It is pasted
// into the expected JSON unescaped, so it must hold no quotes or backslashes.
constexpr const char* kNoKeyring = "no Secret Service here";

// The credential store as the start-up sees it: there with `backend`, or failing with kNoKeyring.
struct FakeKeyring {
  bool available = true;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::atomic<int> opened{0};

  // The opener captures this object by address, so the FakeKeyring must outlive the store that
  // uses it; the tests declare it first.
  velmo::secrets::KeyringOpener opener() {
    return [this]() -> Result<std::shared_ptr<SecretBackend>> {
      ++opened;
      if (!available) return Error{kNoKeyring};
      return std::shared_ptr<SecretBackend>(backend);
    };
  }
};

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the store looks.
  std::ofstream(path, std::ios::binary) << content;
}

// The first call on a store triggers its start-up, later ones do not repeat it. Compact JSON lets
// a whole status, key order included, be compared as one string.
std::string status_text(SecretStore& store) {
  return velmo::to_compact_json(velmo::secrets::init_secret_storage(store));
}

TEST(SecretStoreStartUp, DecidesTheBackendFromTheKeyringTheChoiceAndTheFiles) {
  // None gives the store no path at all; NotCreated gives it a path that does not exist yet, which
  // has to be created before the marker can be written.
  enum class Folder { None, NotCreated, Exists };
  struct Case {
    const char* name;
    bool keyring;
    Folder folder;
    const char* choice;  // content of secret-storage.json; nullptr: missing
    bool vault;
    bool marker;
    const char* status;
    bool purged;  // the old secrets are gone and the marker written
  };
  const std::string needs_choice = std::string(R"({"state":"needs-choice","reason":")") + kNoKeyring + "\"}";
  // Points into needs_choice, which must stay alive and unchanged while the table is used.
  const char* kNeeds = needs_choice.c_str();
  // The keyring is tried first and wins whatever the choice says. Without it a usable "memory"
  // choice gives ready, an existing vault gives locked, and the rest asks for a choice. A purge
  // needs three things at once: a keyring, a folder path and no marker; just one row has them all.
  const Case cases[] = {
      {"no folder, no keyring", false, Folder::None, nullptr, false, false, kNeeds, false},
      {"keyring, no folder", true, Folder::None, nullptr, false, false,
       R"({"state":"ready","mode":"keyring","accounts":["a"]})", false},
      {"keyring, folder not created yet", true, Folder::NotCreated, nullptr, false, false,
       R"({"state":"ready","mode":"keyring","accounts":[]})", true},
      {"keyring, installed", true, Folder::Exists, nullptr, false, true,
       R"({"state":"ready","mode":"keyring","accounts":["a"]})", false},
      {"keyring wins over a choice", true, Folder::Exists, R"({"fallback":"memory"})", false, true,
       R"({"state":"ready","mode":"keyring","accounts":["a"]})", false},
      {"choice missing", false, Folder::Exists, nullptr, false, false, kNeeds, false},
      // A vault is never offered for replacement because the choice beside it is gone or damaged.
      {"choice missing, vault there", false, Folder::Exists, nullptr, true, false, R"({"state":"locked"})", false},
      {"choice damaged, vault there", false, Folder::Exists, R"({"fallback":"passph)", true, false,
       R"({"state":"locked"})", false},
      {"fallback null, vault there", false, Folder::Exists, R"({"fallback":null})", true, false,
       R"({"state":"locked"})", false},
      {"choice damaged", false, Folder::Exists, R"({"fallback":"memory")", false, false, kNeeds, false},
      {"choice not an object", false, Folder::Exists, R"(["memory"])", false, false, kNeeds, false},
      {"choice repeated", false, Folder::Exists, R"({"fallback":"memory","fallback":"memory"})", false, false, kNeeds,
       false},
      {"memory, extra key", false, Folder::Exists, "{\n  \"fallback\": \"memory\",\n  \"x\": 1\n}", false, false,
       R"({"state":"ready","mode":"memory","accounts":[]})", false},
      {"memory written Memory", false, Folder::Exists, R"({"fallback":"Memory"})", false, false, kNeeds, false},
      {"fallback null", false, Folder::Exists, R"({"fallback":null})", false, false, kNeeds, false},
      {"empty object", false, Folder::Exists, "{}", false, false, kNeeds, false},
      {"passphrase with vault", false, Folder::Exists, R"({"fallback":"passphrase"})", true, false,
       R"({"state":"locked"})", false},
      {"passphrase without vault", false, Folder::Exists, R"({"fallback":"passphrase"})", false, false, kNeeds, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::testing::TempDir temp;
    const fs::path dir = temp / "io.velmomail.desktop.app";
    if (c.folder == Folder::Exists) fs::create_directories(dir);
    if (c.choice) write(dir / "secret-storage.json", c.choice);
    if (c.vault) write(dir / "secrets.vault", "{}");
    if (c.marker) write(dir / "installed", "1");
    FakeKeyring keyring;
    keyring.available = c.keyring;
    // Filled even when the keyring is unavailable: entries that survive show that nothing was
    // purged, and "a" in a status shows that the index came from here.
    keyring.backend->values = {{"accounts", R"(["a"])"}, {"account.a.session", "s"}, {"app.lock", "{}"}};
    SecretStore store(c.folder == Folder::None ? std::nullopt : std::optional<fs::path>(dir), keyring.opener());

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(status_text(store), c.status);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, c.keyring ? "" : std::string("no OS keyring: ") + kNoKeyring + "\n");
    // All three keys are within the purge's reach: the index, a secret of a listed account and
    // app.lock. A purge therefore leaves the map empty.
    EXPECT_EQ(keyring.backend->values.empty(), c.purged);
    if (c.purged) {
      auto marker = velmo::read_file(dir / "installed");
      ASSERT_TRUE(marker.ok());
      EXPECT_EQ(marker.value(), "1");
    } else {
      EXPECT_EQ(fs::exists(dir / "installed"), c.marker);
    }
    if (c.folder == Folder::None) {
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

TEST(SecretStoreStartUp, RunsOnceAndReportsOnlyTheFirstTime) {
  velmo::testing::TempDir temp;
  FakeKeyring keyring;
  keyring.available = false;
  SecretStore store(temp.path(), keyring.opener());
  ::testing::internal::CaptureStderr();
  const auto first = status_text(store);
  (void)::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  // Even a failed opening is final for this store: the same answer comes back, including the
  // reason, and neither this call nor the handle request tries the keyring again.
  EXPECT_EQ(status_text(store), first);
  EXPECT_FALSE(velmo::secrets::secret_storage_handle(store).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(keyring.opened, 1);
}

TEST(SecretStoreStartUp, ConcurrentFirstCallsOpenTheKeyringOnce) {
  FakeKeyring keyring;
  auto slow = [&]() -> Result<std::shared_ptr<SecretBackend>> {
    // Keeps the first opening in progress long enough for the other threads to arrive during it;
    // with an instant opener they could run one after another and hide a race.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return keyring.opener()();
  };
  SecretStore store(std::nullopt, slow);
  std::vector<std::thread> callers;
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { ready += velmo::secrets::secret_storage_handle(store).ok() ? 1 : 0; });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(keyring.opened, 1);
  // Callers that arrive during the opening must wait for its result; one turned away early as not
  // ready would leave the count below 8.
  EXPECT_EQ(ready, 8);
}

TEST(FirstRunPurge, DeletesEveryListedAccountThenTheSharedKeysThenMarks) {
  velmo::testing::TempDir temp;
  FakeKeyring keyring;
  keyring.backend->values = {{"accounts", R"(["b","a"])"},
                             {"account.a.refresh", "r"},
                             {"account.b.cache-key", "k"},
                             {"app.lock", "{}"},
                             {"unrelated", "u"}};
  SecretStore store(temp.path(), keyring.opener());
  EXPECT_EQ(status_text(store), R"({"state":"ready","mode":"keyring","accounts":[]})");
  // The index goes only after the secrets it names: a purge that stops midway then still finds its
  // list at the next start. Absent keys such as account.a.session are deleted too, without an
  // error.
  const std::vector<std::string> order = {"get accounts",
                                          "remove account.a.refresh",
                                          "remove account.a.session",
                                          "remove account.a.cache-key",
                                          "remove account.b.refresh",
                                          "remove account.b.session",
                                          "remove account.b.cache-key",
                                          "remove accounts",
                                          "remove app.lock",
                                          "get accounts"};  // the last: the status answer
  EXPECT_EQ(keyring.backend->calls(), order);
  // Deletion goes by known names, so a foreign entry in the same keyring survives.
  EXPECT_EQ(keyring.backend->values, (std::map<std::string, std::string>{{"unrelated", "u"}}));
  EXPECT_EQ(velmo::read_file(temp / "installed").value(), "1");
}

TEST(FirstRunPurge, AFailureEndsItWithoutTheMarker) {
  struct Case {
    const char* name;
    const char* fail_get;
    const char* fail_remove;
    const char* line;  // what goes to the standard error stream
  };
  const Case cases[] = {
      {"deleting b fails", "", "account.b.session",
       "could not remove an earlier installation's secrets: backend cannot delete account.b.session\n"},
      {"the index cannot be read", "accounts", "",
       "could not remove an earlier installation's secrets: backend cannot read accounts\n"},
      {"accounts cannot be deleted", "", "accounts", ""},
      {"app.lock cannot be deleted", "", "app.lock", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::testing::TempDir temp;
    FakeKeyring keyring;
    keyring.backend->values = {{"accounts", R"(["a","b"])"}, {"app.lock", "{}"}};
    keyring.backend->fail_get.insert(c.fail_get);
    keyring.backend->fail_remove.insert(c.fail_remove);
    SecretStore store(temp.path(), keyring.opener());
    ::testing::internal::CaptureStderr();
    const auto status = status_text(store);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    // A prefix test, since the account list depends on the case: when app.lock is the key that
    // fails, the index is already gone.
    EXPECT_EQ(status.rfind(R"({"state":"ready","mode":"keyring")", 0), 0u) << status;
    EXPECT_FALSE(fs::exists(temp / "installed"));
    // Last in the order, so it is either not reached or is itself the key that fails.
    EXPECT_EQ(keyring.backend->values.count("app.lock"), 1u);
    if (std::string_view(c.fail_remove) != "app.lock") {
      EXPECT_EQ(keyring.backend->values.count("accounts"), 1u);
    }
    EXPECT_TRUE(velmo::secrets::secret_storage_handle(store).ok());
  }
}

// A marker that cannot be checked is not a missing one: no purge, and the next start looks again.
TEST(FirstRunPurge, AnUncheckableMarkerSkipsThePurge) {
  velmo::testing::TempDir temp;
  const fs::path loop = temp / "loop";
  fs::create_symlink(loop, loop);  // stat() of anything below it fails with ELOOP, also for root
  FakeKeyring keyring;
  keyring.backend->values = {{"accounts", R"(["a"])"}, {"account.a.session", "s"}};
  SecretStore store(loop, keyring.opener());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(status_text(store), R"({"state":"ready","mode":"keyring","accounts":["a"]})");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("could not check the installation marker: ", 0), 0u) << errors;
  EXPECT_EQ(keyring.backend->values.size(), 2u);
}

TEST(FirstRunPurge, AMarkerThatCannotBeWrittenIsReported) {
  velmo::testing::TempDir temp;
  // A regular file where the folder should be: the marker counts as missing, unlike the one behind
  // the link loop, so the start-up goes on and fails only at writing the marker.
  write(temp / "file", "not a folder");
  FakeKeyring keyring;
  SecretStore store(temp / "file", keyring.opener());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(status_text(store), R"({"state":"ready","mode":"keyring","accounts":[]})");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("could not mark the installation: ", 0), 0u) << errors;
}

TEST(SecretStorageHandle, AnswersTheReadyBackendOnly) {
  velmo::testing::TempDir temp;
  write(temp / "secret-storage.json", R"({"fallback":"passphrase"})");
  write(temp / "secrets.vault", "{}");
  FakeKeyring keyring;
  keyring.available = false;
  SecretStore store(temp.path(), keyring.opener());
  ::testing::internal::CaptureStderr();
  auto locked = velmo::secrets::secret_storage_handle(store);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message, "secret storage is not ready");

  // What the unlock does: the state moves to ready under the store lock.
  auto vault = std::make_shared<velmo::secrets::MemoryBackend>();
  store.lock().state() = velmo::secrets::storage::Ready{velmo::secrets::StorageMode::Passphrase, vault};
  auto unlocked = velmo::secrets::secret_storage_handle(store);
  ASSERT_TRUE(unlocked.ok());
  // Pointer equality: the caller gets the very backend held in the state, not a copy.
  EXPECT_EQ(unlocked.value().get(), vault.get());
  EXPECT_EQ(velmo::to_compact_json(velmo::secrets::secret_storage_status(store).value()),
            R"({"state":"ready","mode":"passphrase","accounts":[]})");
}

TEST(ReadChoice, RefusesOnlyARepeatedFallback) {
  using velmo::secrets::Fallback;
  struct Case {
    const char* text;
    // nullopt means the file is unusable; Fallback::None means it is sound and holds null, so the
    // two must not be merged.
    std::optional<Fallback> expected;
  };
  // Repeats are refused for the top-level "fallback" key even when both values agree, but
  // tolerated for other keys and inside nested objects. Case matters, and text after the closing
  // brace spoils the file.
  const Case cases[] = {
      {"{\n  \"fallback\": \"memory\"\n}", Fallback::Memory},
      {R"({"fallback":"passphrase","note":1,"note":2})", Fallback::Passphrase},
      {R"({"fallback":"memory","more":{"a":1,"a":2}})", Fallback::Memory},
      {R"({"fallback":null})", Fallback::None},
      {R"({"fallback":"memory","fallback":"memory"})", std::nullopt},
      {R"({"fallback":"Memory"})", std::nullopt},
      {R"({"fallback":"memory"} x)", std::nullopt},
  };
  velmo::testing::TempDir temp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(temp / "secret-storage.json", c.text);
    EXPECT_EQ(velmo::secrets::read_choice(temp.path()), c.expected);
  }
}

TEST(ReadChoice, AFifoOrAnEndlessFileIsUnusableAtOnce) {
  velmo::testing::TempDir temp;
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
  ASSERT_TRUE(velmo::testing::make_fifo(temp / "secret-storage.json"));
  fs::create_directory(temp / "zero");
  ASSERT_TRUE(velmo::testing::link_to_endless_file(temp / "zero" / "secret-storage.json"));
  for (const auto& dir : {temp.path(), temp / "zero"}) {
    SCOPED_TRACE(dir.filename().string());
    EXPECT_TRUE(velmo::testing::finishes_in_time([&] { return !velmo::secrets::read_choice(dir).has_value(); }));
  }
  // The start-up with no keyring reads the same file: it asks for a choice instead of hanging.
  EXPECT_TRUE(velmo::testing::finishes_in_time([&] {
    FakeKeyring keyring;
    keyring.available = false;
    SecretStore store(temp.path(), keyring.opener());
    return status_text(store).find("needs-choice") != std::string::npos;
  }));
}

}  // namespace
