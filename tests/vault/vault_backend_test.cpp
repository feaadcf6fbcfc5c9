/*
 * Drives a VaultBackend against real files in a temporary folder and checks what reaches the disk
 * and when. Vaults start in memory with a cheaply derived key, are changed through set and remove,
 * and are then reopened with open_vault under the same passphrase to see what was truly saved. The
 * failure cases block the temporary file of the atomic write, offer malformed text, or kill a
 * child process that keeps writing.
 */
#include "vault/vault_backend.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace {

using velmo::SecretString;
using velmo::testing::TempDir;
namespace fs = std::filesystem;
namespace vault = velmo::vault;

const SecretString kPassphrase("backend test passphrase");

// A vault with the cheapest cost values Argon2 takes: these tests are about the backend, not the
// derivation.
vault::OpenVault cheap_vault(const fs::path& path) {
  // The salt text decodes to 16 bytes, the only length open_vault accepts, so files sealed with
  // this key can be reopened.
  vault::Kdf kdf{"argon2id", 8, 1, 1, "AAAAAAAAAAAAAAAAAAAAAA=="};
  auto key = vault::derive_vault_key(kPassphrase, kdf);
  if (!key.ok()) std::abort();
  // No file is made here: it first appears with a successful set on the backend.
  return {path, std::move(kdf), key.release_value(), {}};
}

std::string read(const fs::path& path) {
  auto text = velmo::read_file(path);
  return text.ok() ? text.value() : "<missing>";
}

// An absent key gives nullopt, which keeps it distinct from a key stored with an empty value.
std::optional<std::string> get(vault::VaultBackend& backend, std::string_view key) {
  auto value = backend.get(key);
  EXPECT_TRUE(value.ok());
  if (!value.value()) return std::nullopt;
  return std::string(value.value()->view());
}

TEST(VaultBackend, EveryChangeIsSealedAndAbsentKeysWriteNothing) {
  TempDir temp;
  const fs::path path = temp / "secrets.vault";
  vault::VaultBackend backend(cheap_vault(path));
  EXPECT_EQ(get(backend, "a"), std::nullopt);
  EXPECT_FALSE(fs::exists(path));  // reads never touch the file
  ASSERT_TRUE(backend.remove("a").ok());
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(backend.set("a", "1").ok());
  const std::string first = read(path);
  ASSERT_TRUE(backend.set("a", "1").ok());  // unchanged value, fresh nonce
  const std::string second = read(path);
  auto one = vault::parse_sealed(first), two = vault::parse_sealed(second);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one.value().nonce, two.value().nonce);
  EXPECT_NE(one.value().ciphertext, two.value().ciphertext);
  // The salt has to stay, since the open vault goes on using the key derived from it.
  EXPECT_EQ(one.value().kdf.salt, two.value().kdf.salt);

  ASSERT_TRUE(backend.remove("absent").ok());
  // A rewrite would carry a fresh nonce, so equal text proves that nothing was written.
  EXPECT_EQ(read(path), second);

  fs::remove(path);  // taken away while open: the next change writes it again from memory
  ASSERT_TRUE(backend.set("b", "2").ok());
  ASSERT_TRUE(backend.remove("a").ok());
  auto reopened = vault::open_vault(path, kPassphrase);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  ASSERT_EQ(reopened.value().entries.size(), 1u);
  EXPECT_EQ(reopened.value().entries.at("b").view(), "2");
}

TEST(VaultBackend, AFailedWriteKeepsTheChangeInMemoryAndTheOldFileWhole) {
  TempDir temp;
  const fs::path path = temp / "secrets.vault";
  vault::VaultBackend backend(cheap_vault(path));
  ASSERT_TRUE(backend.set("a", "old").ok());
  const std::string before = read(path);

  fs::create_directory(temp / "secrets.tmp");  // the atomic write's temporary cannot be opened
  auto failed = backend.set("a", "new");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "the secrets file can't be written: cannot open secrets.tmp: Is a directory");
  EXPECT_EQ(get(backend, "a"), "new");
  // The removal reports failure yet holds in memory, just as the failed set did.
  EXPECT_FALSE(backend.remove("a").ok());
  EXPECT_EQ(get(backend, "a"), std::nullopt);
  EXPECT_EQ(read(path), before);

  fs::remove(temp / "secrets.tmp");
  // A successful write seals the whole map, so the earlier removal of "a" reaches the disk
  // together with "b".
  ASSERT_TRUE(backend.set("b", "carried").ok());
  auto reopened = vault::open_vault(path, kPassphrase);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened.value().entries.count("a"), 0u);
  EXPECT_EQ(reopened.value().entries.at("b").view(), "carried");
}

TEST(VaultBackend, RefusesTextThatTheFileCouldNotCarry) {
  TempDir temp;
  vault::VaultBackend backend(cheap_vault(temp / "secrets.vault"));
  // A byte that UTF-8 never uses, an encoded surrogate (U+D800), and a two-byte sequence cut after
  // its first byte.
  for (const std::string_view bad :
       {std::string_view("\xff"), std::string_view("\xed\xa0\x80"), std::string_view("a\xc3")}) {
    EXPECT_FALSE(backend.set("key", bad).ok());
    EXPECT_FALSE(backend.set(bad, "value").ok());
  }
  // Refused text leaves no trace in memory either, unlike a change whose write failed.
  EXPECT_EQ(get(backend, "key"), std::nullopt);
  EXPECT_FALSE(fs::exists(temp / "secrets.vault"));
}

// A process killed in the middle of writing leaves a vault that opens, holding the last value
// written or the one before it, never neither.
TEST(VaultBackend, AKillDuringAWriteLeavesTheOldOrTheNewVault) {
  TempDir temp;
  const fs::path path = temp / "secrets.vault";
  {
    vault::VaultBackend backend(cheap_vault(path));
    // The child counts from 1, so finding "0" later means that no child's write has landed yet.
    ASSERT_TRUE(backend.set("counter", "0").ok());
  }
  int rounds_with_writes = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto opened = vault::open_vault(path, kPassphrase);
      if (!opened.ok()) ::_exit(2);
      vault::VaultBackend backend(opened.release_value());
      for (unsigned long i = 1;; ++i) {
        // The length differs from one write to the next, 1002 characters for i = 1 and 1003 for i
        // = 2, so a mix of two files would not fit together.
        const std::string value = std::to_string(i) + std::string(1000 + i % 5000, 'x');
        if (!backend.set("counter", value).ok()) ::_exit(3);
      }
    }
    // The delay grows from 40 to 201 ms over the rounds, so the kills land at different points of
    // the child's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 23 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting makes sure the writer is gone before the parent opens the file.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);

    auto opened = vault::open_vault(path, kPassphrase);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ASSERT_EQ(opened.value().entries.count("counter"), 1u);
    // The file carries over between rounds, so after one landed write the later rounds count too.
    if (opened.value().entries.at("counter").view() != "0") ++rounds_with_writes;
  }
  EXPECT_GT(rounds_with_writes, 0);  // the kills did land among writes
}

}  // namespace
