/*
 * Tests the choice, the unlocking and the starting over of secret storage on real files in
 * temporary folders, with a credential store that can't be had. A store reports needs-choice,
 * locked or ready; secret_storage_choose leads to ready from the first two, and
 * secret_storage_unlock from locked. The choice is recorded in secret-storage.json, and the
 * passphrase mode keeps its secrets in secrets.vault. A second SecretStore on the same folder
 * plays the next run of the program, which knows only what those files say.
 */
#include "storage_choice/storage_choice.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_file.hpp"
#include "secrets/account_index.hpp"
#include "support/temp_dir.hpp"

namespace {

using velmo::Error;
using velmo::Result;
using velmo::SecretString;
using velmo::secrets::Fallback;
using velmo::secrets::SecretBackend;
using velmo::secrets::SecretStore;
namespace fs = std::filesystem;
namespace secrets = velmo::secrets;

// The reason is the error text that the factory in store_in returns.
constexpr const char* kNeedsChoice = R"({"state":"needs-choice","reason":"no keyring"})";
constexpr const char* kLocked = R"({"state":"locked"})";
// Compared with the whole file, so the two-space indent and the missing final newline are part of
// the expectation.
const std::string kMemoryChoice = "{\n  \"fallback\": \"memory\"\n}";
const std::string kPassphraseChoice = "{\n  \"fallback\": \"passphrase\"\n}";

// A store on `dir` in a run without a credential store: it falls back to the files.
std::unique_ptr<SecretStore> store_in(std::optional<fs::path> dir) {
  // The factory fails each time it is asked, so no test touches the keyring of the machine. An
  // empty `dir` means there is no app data folder.
  return std::make_unique<SecretStore>(std::move(dir),
                                       []() -> Result<std::shared_ptr<SecretBackend>> { return Error{"no keyring"}; });
}

// Returns the state as compact JSON and keeps the store's message out of the test output.
// GoogleTest allows one stderr capture at a time, so don't call this inside another.
std::string status(SecretStore& store) {
  ::testing::internal::CaptureStderr();  // "no OS keyring: …" at the first call
  auto text = velmo::to_compact_json(secrets::init_secret_storage(store));
  (void)::testing::internal::GetCapturedStderr();
  return text;
}

// Gives success and failure one text form, so a single comparison covers both and a mismatch
// prints the actual error.
std::string answer(const Result<velmo::OrderedJson>& result) {
  return result.ok() ? velmo::to_compact_json(result.value()) : "error: " + result.error().message;
}

std::string read(const fs::path& path) {
  auto text = velmo::read_file(path);
  // Any failed read gives this text, so a file that is gone shows in the comparison with its
  // expected content.
  return text.ok() ? text.value() : "<missing>";
}

std::optional<SecretString> pass(std::string_view text) {
  return SecretString(text);
}

// A folder whose vault, made in an earlier run, holds the account "a"; the store starts locked.
struct EarlierVault {
  velmo::testing::TempDir temp;
  // A folder below the temporary one that does not exist yet; choosing a fallback creates it.
  fs::path dir = temp / "app";
  std::string passphrase = "first passphrase";

  EarlierVault() {
    // This store goes away when the constructor ends, so a test that opens the folder has to work
    // from the files.
    auto store = store_in(dir);
    EXPECT_EQ(answer(secrets::secret_storage_choose(*store, Fallback::Passphrase, pass(passphrase))),
              R"({"state":"ready","mode":"passphrase","accounts":[]})");
    // Stores the secret and also enters "a" in the list of accounts, which is why a later unlock
    // answers "accounts":["a"].
    EXPECT_TRUE(secrets::store_account_secret(*store, "a", "account.a.session", "token").ok());
  }
};

TEST(StorageChoice, ChoosingFromNeedsChoiceMakesTheStoreReadyAndRecordsIt) {
  struct Case {
    Fallback fallback;
    std::optional<SecretString> (*passphrase)();
    const char* status;
    // Refers to one of the constants above, which outlive the table.
    const std::string& choice;
    bool vault;
  };
  // Memory ignores a passphrase it is given and makes no vault. "eight ch" has eight characters,
  // space included, the shortest length accepted; seven are refused in the next test.
  const Case cases[] = {
      {Fallback::Memory, [] { return pass("ignored passphrase"); },
       R"({"state":"ready","mode":"memory","accounts":[]})", kMemoryChoice, false},
      {Fallback::Passphrase, [] { return pass("eight ch"); }, R"({"state":"ready","mode":"passphrase","accounts":[]})",
       kPassphraseChoice, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    velmo::testing::TempDir temp;
    const fs::path dir = temp / "app";  // not created yet
    auto store = store_in(dir);
    EXPECT_EQ(status(*store), kNeedsChoice);
    EXPECT_EQ(answer(secrets::secret_storage_choose(*store, c.fallback, c.passphrase())), c.status);
    EXPECT_EQ(read(dir / "secret-storage.json"), c.choice);
    EXPECT_EQ(fs::exists(dir / "secrets.vault"), c.vault);
    // Asking for the state again after the choice gives the same ready answer.
    EXPECT_EQ(status(*store), c.status);
    EXPECT_TRUE(secrets::secret_storage_handle(*store).ok());
    // Once ready, a further choice is refused, even one that names the mode already in use.
    EXPECT_EQ(answer(secrets::secret_storage_choose(*store, Fallback::Memory, std::nullopt)),
              "error: secret storage is already set up");
    EXPECT_EQ(answer(secrets::secret_storage_unlock(*store, SecretString("eight ch"))),
              "error: secret storage is not locked");
  }
}

TEST(StorageChoice, RefusalsLeaveTheStateAndTheFilesAsTheyWere) {
  struct Case {
    const char* name;
    bool folder;
    Fallback fallback;
    const char* passphrase;  // nullptr: none given
    const char* error;
  };
  // The first case lacks both folder and passphrase and reports the folder, so that is checked
  // first.
  const Case cases[] = {
      {"passphrase without folder", false, Fallback::Passphrase, nullptr, "no app data directory"},
      {"memory without folder", false, Fallback::Memory, nullptr, "no app data directory"},
      {"no passphrase", true, Fallback::Passphrase, nullptr, "a passphrase is required"},
      {"seven characters", true, Fallback::Passphrase, "seven77", "the passphrase is too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::testing::TempDir temp;
    auto store = store_in(c.folder ? std::optional<fs::path>(temp.path()) : std::nullopt);
    EXPECT_EQ(
        answer(secrets::secret_storage_choose(*store, c.fallback, c.passphrase ? pass(c.passphrase) : std::nullopt)),
        std::string("error: ") + c.error);
    EXPECT_EQ(status(*store), kNeedsChoice);
    // A refusal comes before anything is written: neither a record nor a vault appears in the
    // folder.
    EXPECT_TRUE(fs::is_empty(temp.path()));
  }
  auto no_folder = store_in(std::nullopt);
  // A store that still needs a choice has nothing to unlock, whatever the passphrase.
  EXPECT_EQ(answer(secrets::secret_storage_unlock(*no_folder, SecretString("x"))),
            "error: secret storage is not locked");
}

TEST(StorageUnlock, OpensTheEarlierVaultOnlyWithItsPassphrase) {
  EarlierVault earlier;
  auto store = store_in(earlier.dir);
  EXPECT_EQ(status(*store), kLocked);
  EXPECT_FALSE(secrets::secret_storage_handle(*store).ok());
  const std::string vault_before = read(earlier.dir / "secrets.vault");
  // An empty text, and one that differs from the right passphrase in the case of its last letter.
  // Each leaves the store locked, so another attempt can follow.
  for (const char* wrong : {"", "first passphrasE"}) {
    EXPECT_EQ(answer(secrets::secret_storage_unlock(*store, SecretString(wrong))), "error: wrong-passphrase");
    EXPECT_EQ(status(*store), kLocked);
  }
  EXPECT_EQ(answer(secrets::secret_storage_unlock(*store, SecretString(earlier.passphrase))),
            R"({"state":"ready","mode":"passphrase","accounts":["a"]})");
  EXPECT_EQ(read(earlier.dir / "secrets.vault"), vault_before);  // an unlock only reads
  auto backend = secrets::secret_storage_handle(*store);
  ASSERT_TRUE(backend.ok());
  auto token = backend.value()->get("account.a.session");
  // Two separate things: the read may fail, or it may work and find no such entry.
  ASSERT_TRUE(token.ok() && token.value());
  EXPECT_EQ(token.value()->view(), "token");
  EXPECT_EQ(answer(secrets::secret_storage_unlock(*store, SecretString(earlier.passphrase))),
            "error: secret storage is not locked");
}

TEST(StorageUnlock, AVaultGoneWhileLockedIsAReadError) {
  EarlierVault earlier;
  auto store = store_in(earlier.dir);
  EXPECT_EQ(status(*store), kLocked);
  // Removed after the store has already reported locked, so the unlock has to notice when it reads
  // the file.
  fs::remove(earlier.dir / "secrets.vault");
  EXPECT_EQ(answer(secrets::secret_storage_unlock(*store, SecretString(earlier.passphrase))),
            "error: the secrets file can't be read: cannot read secrets.vault: No such file or directory");
  EXPECT_EQ(status(*store), kLocked);
}

TEST(StorageChoice, StartingOverFromLockedDiscardsTheEarlierVault) {
  {
    // First way out of locked: a new passphrase vault replaces the old one, and account "a" is not
    // carried over.
    EarlierVault earlier;
    auto store = store_in(earlier.dir);
    EXPECT_EQ(status(*store), kLocked);
    EXPECT_EQ(answer(secrets::secret_storage_choose(*store, Fallback::Passphrase, pass("second passphrase"))),
              R"({"state":"ready","mode":"passphrase","accounts":[]})");
    // Plays the next run: the vault on disk now opens with the second passphrase and no longer
    // with the first.
    auto again = store_in(earlier.dir);
    EXPECT_EQ(status(*again), kLocked);
    EXPECT_EQ(answer(secrets::secret_storage_unlock(*again, SecretString(earlier.passphrase))),
              "error: wrong-passphrase");
    EXPECT_EQ(answer(secrets::secret_storage_unlock(*again, SecretString("second passphrase"))),
              R"({"state":"ready","mode":"passphrase","accounts":[]})");
  }
  {
    // Second way out: choosing memory removes the vault file and records the new mode.
    EarlierVault earlier;
    auto store = store_in(earlier.dir);
    EXPECT_EQ(status(*store), kLocked);
    EXPECT_EQ(answer(secrets::secret_storage_choose(*store, Fallback::Memory, std::nullopt)),
              R"({"state":"ready","mode":"memory","accounts":[]})");
    EXPECT_FALSE(fs::exists(earlier.dir / "secrets.vault"));
    EXPECT_EQ(read(earlier.dir / "secret-storage.json"), kMemoryChoice);
  }
}

// The vault goes only once memory is the recorded choice: a failed record keeps it, and the lock.
TEST(StorageChoice, AChoiceThatCannotBeRecordedKeepsTheVaultAndTheState) {
  EarlierVault earlier;
  auto store = store_in(earlier.dir);
  EXPECT_EQ(status(*store), kLocked);
  const std::string vault_before = read(earlier.dir / "secrets.vault");
  // A folder that has the name of the temporary file makes opening it for writing fail.
  fs::create_directory(earlier.dir / "secret-storage.tmp");  // the record's temporary cannot be opened
  EXPECT_EQ(answer(secrets::secret_storage_choose(*store, Fallback::Memory, std::nullopt)),
            "error: cannot open secret-storage.tmp: Is a directory");
  EXPECT_EQ(status(*store), kLocked);
  EXPECT_EQ(read(earlier.dir / "secret-storage.json"), kPassphraseChoice);
  EXPECT_EQ(read(earlier.dir / "secrets.vault"), vault_before);
  // The folder is still in the way, but the unlock needs no new record and gets the account back.
  EXPECT_EQ(answer(secrets::secret_storage_unlock(*store, SecretString(earlier.passphrase))),
            R"({"state":"ready","mode":"passphrase","accounts":["a"]})");

  // The same obstacle with no earlier vault: the failed choice leaves the store asking for one,
  // not half set up.
  velmo::testing::TempDir temp;
  auto fresh = store_in(temp.path());
  EXPECT_EQ(status(*fresh), kNeedsChoice);
  fs::create_directory(temp / "secret-storage.tmp");
  EXPECT_EQ(answer(secrets::secret_storage_choose(*fresh, Fallback::Passphrase, pass("eight ch"))),
            "error: cannot open secret-storage.tmp: Is a directory");
  EXPECT_EQ(status(*fresh), kNeedsChoice);
}

// A vault on disk is never offered up for a new choice because the record beside it is damaged.
TEST(StorageChoice, ADamagedRecordBesideAVaultStillLocks) {
  // An empty record, one cut off in the middle and one without a usable value. None names a
  // fallback, so the vault's presence decides and the store is locked, not needs-choice.
  for (const char* record : {"", "{\"fallback\": \"passph", "{\"fallback\": null}"}) {
    SCOPED_TRACE(record);
    EarlierVault earlier;
    std::ofstream(earlier.dir / "secret-storage.json", std::ios::binary | std::ios::trunc) << record;
    auto store = store_in(earlier.dir);
    EXPECT_EQ(status(*store), kLocked);
    EXPECT_EQ(answer(secrets::secret_storage_unlock(*store, SecretString(earlier.passphrase))),
              R"({"state":"ready","mode":"passphrase","accounts":["a"]})");
  }
  EarlierVault unreadable;
  fs::remove(unreadable.dir / "secret-storage.json");
  // A folder in place of the record makes reading it fail, which has to lead to locked as well.
  fs::create_directory(unreadable.dir / "secret-storage.json");
  auto store = store_in(unreadable.dir);
  EXPECT_EQ(status(*store), kLocked);
}

TEST(StorageChoice, TheFallbackArgumentIsOneOfTwoExactTexts) {
  EXPECT_EQ(secrets::parse_fallback("memory"), Fallback::Memory);
  EXPECT_EQ(secrets::parse_fallback("passphrase"), Fallback::Passphrase);
  // The match is case-sensitive, values that are not text give nothing, and "keyring" is not a
  // fallback to choose.
  for (const velmo::Json& bad : {velmo::Json("Memory"), velmo::Json(nullptr), velmo::Json(1), velmo::Json("keyring")})
    EXPECT_EQ(secrets::parse_fallback(bad), std::nullopt) << bad.dump();
}

}  // namespace
