/*
 * Tests the encrypted vault file from creation to release of its memory. Some files are made by
 * the code under test, others by HandMadeVault, which seals with libsodium directly, so a mistake
 * made alike in writing and reading would still show. The damage table runs through one loop:
 * change the inputs, seal, alter envelope fields, render, alter the text, then open and compare
 * the error. Further tests cover paths that are not regular files, the passphrase length and the
 * wiping of secrets.
 */
#include "vault/vault_file.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "support/wipe_watch.hpp"
#include "vault/hand_made_vault.hpp"
#include "vault/vault_backend.hpp"

namespace {

using velmo::SecretString;
using velmo::testing::HandMadeVault;
using velmo::testing::TempDir;
namespace fs = std::filesystem;
namespace vault = velmo::vault;

// The stream is a temporary that closes at the end of the statement, so the content is in the file
// before the function returns. Binary mode keeps the bytes as given.
void write(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A failed read gives a marker text, so a comparison shows a plain mismatch instead of touching a
// result without a value.
std::string read(const fs::path& path) {
  auto text = velmo::read_file(path);
  return text.ok() ? text.value() : "<missing>";
}

// Copies the secrets into ordinary strings so that they can be compared with an expected map.
// Those copies are not wiped, so this helper must stay out of the wiping test.
std::map<std::string, std::string> plain(const vault::Entries& entries) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : entries) out[key] = std::string(value.view());
  return out;
}

TEST(VaultFile, AVaultWeMadeOpensAgainWithWhatWasStored) {
  TempDir temp;
  const fs::path path = temp / "secrets.vault";
  const SecretString passphrase("Zwölf Boxkämpfer");
  auto created = vault::create_vault(path, passphrase);
  ASSERT_TRUE(created.ok()) << created.error().message;
  // The costs of a new vault are fixed here: 65536 KiB is 64 MiB, with three passes and one lane.
  EXPECT_EQ(created.value().kdf.memory_kib, 65536u);
  EXPECT_EQ(created.value().kdf.iterations, 3u);
  EXPECT_EQ(created.value().kdf.parallelism, 1u);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits; 0600 lets the owner alone read and
  // write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An empty vault seals "{}": 2 bytes and the tag, 24 base64 characters.
  auto empty = vault::parse_sealed(read(path));
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_EQ(empty.value().ciphertext.size(), 24u);
  // These are lengths of base64 text: a nonce of 24 bytes gives 32 characters, and a salt of 16
  // bytes gives 24 with its padding.
  EXPECT_EQ(empty.value().nonce.size(), 32u);
  EXPECT_EQ(empty.value().kdf.salt.size(), 24u);

  // The opened vault moves into the backend, so `created` must not be used for its contents after
  // this.
  vault::VaultBackend backend(created.release_value());
  // The values cover what JSON has to escape (quotes, backslash, control characters), characters
  // outside ASCII, an empty key and an empty value.
  const std::map<std::string, std::string> stored = {{"accounts", R"(["a","b"])"},
                                                     {"account.a.session", "line\nbreak \"quoted\" \\ tab\t \x01"},
                                                     {"app.lock", "ünïcödé ✓ 𝄞"},
                                                     {"", "empty key"},
                                                     {"account.b.refresh", ""}};
  for (const auto& [key, value] : stored) ASSERT_TRUE(backend.set(key, value).ok());

  // The backend is still alive and nobody told it to flush, so opening the file now shows that
  // set() had already written the entries.
  auto opened = vault::open_vault(path, passphrase);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(plain(opened.value().entries), stored);
  EXPECT_EQ(opened.value().kdf.salt, empty.value().kdf.salt);  // fixed for the vault's life
}

TEST(VaultFile, RendersTheEnvelopeInItsFixedLayout) {
  // Rendering lays out the text it is given and decodes nothing, so the nonce here can be far
  // shorter than the 32 characters of a real one.
  const vault::Sealed sealed{1, {"argon2id", 65536, 3, 1, "c2FsdHNhbHRzYWx0c2FsdA=="}, "bm9uY2U=", "Y2lwaGVy"};
  EXPECT_EQ(vault::render_sealed(sealed),
            "{\n"
            "  \"format\": 1,\n"
            "  \"kdf\": {\n"
            "    \"algorithm\": \"argon2id\",\n"
            "    \"memoryKib\": 65536,\n"
            "    \"iterations\": 3,\n"
            "    \"parallelism\": 1,\n"
            "    \"salt\": \"c2FsdHNhbHRzYWx0c2FsdA==\"\n"
            "  },\n"
            "  \"nonce\": \"bm9uY2U=\",\n"
            "  \"ciphertext\": \"Y2lwaGVy\"\n"
            "}");
  // The header is authenticated together with the ciphertext. One more space or another key order
  // in it would make existing vaults fail to open, so this text must stay the same byte for byte.
  EXPECT_EQ(vault::vault_header(sealed.kdf),
            R"({"format":1,"kdf":{"algorithm":"argon2id","memoryKib":65536,"iterations":3,"parallelism":1,)"
            R"("salt":"c2FsdHNhbHRzYWx0c2FsdA=="}})");
}

TEST(VaultFile, AFileWrittenByHandFromTheLayoutOpens) {
  TempDir temp;
  HandMadeVault made;
  made.seal();
  write(temp / "secrets.vault", made.file());
  // The hand-made file has other white space, another key order and an extra "comment" member. It
  // can open only if the header is rebuilt from the parsed values instead of being taken from the
  // file's own text.
  auto opened = vault::open_vault(temp / "secrets.vault", SecretString(made.passphrase));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(plain(opened.value().entries),
            (std::map<std::string, std::string>{{"account.a.session", "tok\"en"}, {"accounts", R"(["a"])"}}));
  // The cost comes from the file: 1024 KiB, not the 65536 of a new vault.
  EXPECT_EQ(opened.value().kdf.memory_kib, 1024u);
  EXPECT_EQ(opened.value().kdf.salt, velmo::base64_encode(made.salt));
}

// Every fault is refused with its own text and leaves the file exactly as it was.
TEST(VaultFile, DamagedFilesAndWrongPassphrasesAreRefusedAndLeftAlone) {
  const std::string kRead = "the secrets file can't be read: ";
  struct Case {
    const char* name;
    // A bad payload has to be put in before sealing. The tag then matches, decryption succeeds,
    // and the reader gets as far as the payload.
    std::function<void(HandMadeVault&)> before_seal;  // changes the inputs
    std::function<void(HandMadeVault&)> after_seal;   // damages the envelope
    // Works on the rendered text, for damage that the fields can't express, such as cutting the
    // file in half. An empty function means that the step is skipped.
    std::function<std::string(std::string)> damage_text;
    std::string expected;  // whole text, or a prefix when it ends in "…"
    std::string passphrase = "correct horse battery";
  };
  // Takes off the quotes, decodes, flips the lowest bit of the middle byte and encodes again. For
  // the 16-byte salt that is byte 8, from 0x5a to 0x5b. The result is still valid base64 of the
  // same length, so the refusal must come from the tag and not from a format check.
  auto flip = [](std::string quoted) {  // alters one byte of the base64 content, keeping it canonical
    auto bytes = *velmo::base64_decode(quoted.substr(1, quoted.size() - 2));
    bytes[bytes.size() / 2] ^= 0x01;
    return '"' + velmo::base64_encode(bytes) + '"';
  };
  const std::string wrong = "wrong passphrase";
  // A changed salt or cost leads to another key, and a changed nonce or ciphertext breaks the tag.
  // None of these can be told apart from a wrong passphrase, so they share its text. The short
  // ciphertext belongs here too: 20 characters are 15 bytes, one less than the 16-byte tag. Faults
  // found before decryption have their own texts. Byte positions count from 0, so in {"a":1} the
  // number stands at byte 5.
  const Case cases[] = {
      {"wrong passphrase", {}, {}, {}, wrong, "correct horse battery!"},
      {"empty passphrase", {}, {}, {}, wrong, ""},
      {"truncated", {}, {}, [](std::string t) { return t.substr(0, t.size() / 2); }, kRead + "[json.exception…"},
      {"empty file", {}, {}, [](std::string) { return std::string(); }, kRead + "[json.exception…"},
      {"trailing text", {}, {}, [](std::string t) { return t + "x"; }, kRead + "[json.exception…"},
      {"flipped ciphertext", {}, [&](HandMadeVault& v) { v.ciphertext_text = flip(v.ciphertext_text); }, {}, wrong},
      {"flipped nonce", {}, [&](HandMadeVault& v) { v.nonce_text = flip(v.nonce_text); }, {}, wrong},
      {"flipped salt", {}, [&](HandMadeVault& v) { v.salt_text = flip(v.salt_text); }, {}, wrong},
      {"changed memory", {}, [](HandMadeVault& v) { v.memory_text = "1025"; }, {}, wrong},
      {"changed iterations", {}, [](HandMadeVault& v) { v.iterations_text = "3"; }, {}, wrong},
      {"format 2", {}, [](HandMadeVault& v) { v.format_text = "2"; }, {}, kRead + "unknown format"},
      {"algorithm case", {}, [](HandMadeVault& v) { v.algorithm = "Argon2id"; }, {}, kRead + "unknown format"},
      {"nonce of 12 bytes",
       {},
       [](HandMadeVault& v) { v.nonce_text = "\"AAAAAAAAAAAAAAAA\""; },
       {},
       kRead + "bad nonce"},
      {"empty ciphertext", {}, [](HandMadeVault& v) { v.ciphertext_text = "\"\""; }, {}, wrong},
      {"ciphertext under a tag",
       {},
       [](HandMadeVault& v) { v.ciphertext_text = "\"AAAAAAAAAAAAAAAAAAAA\""; },
       {},
       wrong},
      {"memory 4", {}, [](HandMadeVault& v) { v.memory_text = "4"; }, {}, kRead + "memory cost is too small"},
      {"iterations 0", {}, [](HandMadeVault& v) { v.iterations_text = "0"; }, {}, kRead + "time cost is too small"},
      {"parallelism 0", {}, [](HandMadeVault& v) { v.parallelism_text = "0"; }, {}, kRead + "not enough threads"},
      {"parallelism huge",
       {},
       [](HandMadeVault& v) {
         // This is 2^24, one more than the largest number of lanes Argon2 allows.
         v.parallelism_text = "16777216";
         // Argon2 wants at least 8 KiB for each lane, so 1024 KiB would be too little for this
         // many. The large value rules that out, and the expected text shows that the lane limit
         // answers before the upper memory limit.
         v.memory_text = "4294967295";
       },
       {},
       kRead + "too many threads"},
      {"salt of 4 bytes", {}, [](HandMadeVault& v) { v.salt_text = "\"AAAAAA==\""; }, {}, kRead + "salt is too short"},
      // Bounded before any derivation: a damaged file must neither exhaust memory nor hang.
      {"memory 4 TiB",
       {},
       [](HandMadeVault& v) { v.memory_text = "4294967295"; },
       {},
       kRead + "memory cost is too large"},
      {"iterations 4 billion",
       {},
       [](HandMadeVault& v) { v.iterations_text = "4294967295"; },
       {},
       kRead + "time cost is too large"},
      {"four lanes", {}, [](HandMadeVault& v) { v.parallelism_text = "4"; }, {}, kRead + "only one lane is supported"},
      {"salt of 8 bytes",
       {},
       [](HandMadeVault& v) { v.salt_text = "\"AAAAAAAAAAA=\""; },
       {},
       kRead + "only a 16-byte salt is supported"},
      // The cost checks run before the nonce is decoded.
      {"bad nonce and bad cost",
       {},
       [](HandMadeVault& v) {
         // One symbol is no valid base64 length, so this field alone would also be refused, with
         // another message.
         v.nonce_text = "\"A\"";
         v.memory_text = "4";
       },
       {},
       kRead + "memory cost is too small"},
      {"salt symbol",
       {},
       [](HandMadeVault& v) { v.salt_text = "\"AAAA*AAAAAAAAAAAAAAAAAA=\""; },
       {},
       kRead + "invalid symbol '*' at offset 4"},
      {"nonce length", {}, [](HandMadeVault& v) { v.nonce_text = "\"AAAAA\""; }, {}, kRead + "invalid length 5"},
      {"nonce padding",
       {},
       [](HandMadeVault& v) { v.nonce_text = "\"AA=A\""; },
       {},
       kRead + "invalid symbol 'A' at offset 3"},
      {"ciphertext stray bits",
       {},
       [](HandMadeVault& v) { v.ciphertext_text = "\"AB==\""; },
       {},
       kRead + "invalid last symbol 'B' at offset 1 (stray bits)"},
      {"format as text",
       {},
       [](HandMadeVault& v) { v.format_text = "\"1\""; },
       {},
       kRead + "invalid type for `format`: expected a whole number from 0 to 4294967295"},
      {"format 1.0", {}, [](HandMadeVault& v) { v.format_text = "1.0"; }, {}, kRead + "invalid type for `format`…"},
      {"format -1", {}, [](HandMadeVault& v) { v.format_text = "-1"; }, {}, kRead + "invalid type for `format`…"},
      {"format 2^32",
       {},
       [](HandMadeVault& v) { v.format_text = "4294967296"; },
       {},
       kRead + "invalid type for `format`…"},
      {"kdf not an object",
       {},
       {},
       [](std::string) { return R"({"format":1,"kdf":[],"nonce":"","ciphertext":""})"; },
       kRead + "invalid type for `kdf`: expected an object"},
      {"nonce a number",
       {},
       [](HandMadeVault& v) { v.nonce_text = "0"; },
       {},
       kRead + "invalid type for `nonce`: expected a string"},
      {"no nonce at all",
       {},
       {},
       [](std::string t) { return t.replace(t.find("\"nonce\":"), std::string("\"nonce\":").size(), "\"nonse\":"); },
       kRead + "missing field `nonce`"},
      {"duplicate nonce",
       {},
       [](HandMadeVault& v) { v.nonce_text += ", \"nonce\": " + v.nonce_text; },
       {},
       kRead + "duplicate field `nonce`"},
      {"duplicate salt",
       {},
       [](HandMadeVault& v) { v.salt_text += ", \"salt\": " + v.salt_text; },
       {},
       kRead + "duplicate field `salt`"},
      {"unknown member nested without end",
       {},
       {},
       [](std::string t) {
         // Puts an unknown member with 100,000 nested arrays in front of the real ones; substr(1)
         // drops the original opening brace. Unknown members are normally skipped, but skipping by
         // unbounded recursion could use up the stack, so the depth must be limited there as well.
         return "{\"extra\":" + std::string(100'000, '[') + std::string(100'000, ']') + "," + t.substr(1);
       },
       kRead + "nested too deeply"},
      {"payload not all strings",
       [](HandMadeVault& v) { v.payload = R"({"a":1})"; },
       {},
       {},
       kRead + "invalid payload at byte 5: expected a string value"},
      {"payload an array",
       [](HandMadeVault& v) { v.payload = R"(["a"])"; },
       {},
       {},
       kRead + "invalid payload at byte 0…"},
      {"payload bad utf-8",
       [](HandMadeVault& v) { v.payload = "{\"a\":\"\xc0\xaf\"}"; },
       {},
       {},
       kRead + "invalid payload…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so a leftover file from one case can't affect the next.
    TempDir temp;
    HandMadeVault made;
    if (c.before_seal) c.before_seal(made);
    made.seal();
    // Has to come after seal(), which writes the cost, salt, nonce and ciphertext texts anew and
    // would undo the damage.
    if (c.after_seal) c.after_seal(made);
    std::string text = made.file();
    if (c.damage_text) text = c.damage_text(text);
    const fs::path path = temp / "secrets.vault";
    write(path, text);

    auto opened = vault::open_vault(path, SecretString(c.passphrase));
    ASSERT_FALSE(opened.ok());
    const auto& message = opened.error().message;
    if (c.expected.ends_with("…")) {
      // The mark is one character but three bytes in UTF-8, so its length is taken from a string
      // and not written as 1.
      const std::string prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(message.starts_with(prefix)) << message;
    } else {
      EXPECT_EQ(message, c.expected);
    }
    // Callers can ask for this case without comparing texts, so the answer has to agree with the
    // message in each row.
    EXPECT_EQ(vault::is_wrong_passphrase(opened.error()), c.expected == wrong);
    // Opening must not repair or rewrite a file it refuses, and no temporary file may stay beside
    // it.
    EXPECT_EQ(read(path), text);
    EXPECT_FALSE(fs::exists(temp / "secrets.tmp"));
  }
}

TEST(VaultFile, AMissingFileIsAReadErrorWithTheSystemsReason) {
  TempDir temp;
  auto opened = vault::open_vault(temp / "secrets.vault", SecretString("whatever passphrase"));
  ASSERT_FALSE(opened.ok());
  // The message gives the file's name without its folder, followed by the reason from the system.
  EXPECT_EQ(opened.error().message,
            "the secrets file can't be read: cannot read secrets.vault: No such file or directory");
}

TEST(VaultFile, AFifoOrAnEndlessFileIsAReadErrorAtOnce) {
  TempDir temp;
  // Opening a FIFO for reading normally waits until someone opens it for writing, and reading an
  // endless file has no end. Both have to be recognised by their kind before any content is read.
  ASSERT_TRUE(velmo::testing::make_fifo(temp / "fifo.vault"));
  ASSERT_TRUE(velmo::testing::link_to_endless_file(temp / "zero.vault"));
  for (const char* name : {"fifo.vault", "zero.vault"}) {
    SCOPED_TRACE(name);
    // The message is compared inside the timed call, so an open that hangs and one that fails for
    // another reason both make the test fail.
    EXPECT_TRUE(velmo::testing::finishes_in_time([&] {
      auto opened = vault::open_vault(temp / name, SecretString("whatever passphrase"));
      return !opened.ok() && opened.error().message == "the secrets file can't be read: cannot read " +
                                                           std::string(name) + ": not a regular file";
    }));
  }
}

TEST(VaultFile, APassphraseNeedsEightCharactersNotBytes) {
  TempDir temp;
  // Seven characters, one below the limit.
  auto short_one = vault::create_vault(temp / "secrets.vault", SecretString("seven77"));
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().message, "the passphrase is too short");
  EXPECT_FALSE(vault::create_vault(temp / "secrets.vault", SecretString("ééééééé")).ok());  // 7 characters, 14 bytes
  // A refused creation leaves nothing behind. This has to be checked before the next line, which
  // does create a file at the same path.
  EXPECT_FALSE(fs::exists(temp / "secrets.vault"));
  EXPECT_TRUE(vault::create_vault(temp / "secrets.vault", SecretString("éééééééé")).ok());  // 8 characters
}

// Neither the passphrase nor a decrypted value reaches the heap unwiped, from creation to release.
TEST(VaultFile, PassphraseAndValuesAreWipedBeforeTheirMemoryGoesBack) {
  TempDir temp;
  const fs::path path = temp / "secrets.vault";
  constexpr std::string_view kValue = "value-marker-7f3a9c1e5b2d8046aa";
  constexpr std::string_view kPassphrase = "passphrase-marker-2b8e4f6a0c9d13";
  // The watch looks for one marker at a time, so the whole sequence runs once for the value and
  // once for the passphrase. In the second round the vault file already exists, and create_vault()
  // has to succeed over it.
  for (const auto marker : {kValue, kPassphrase}) {
    SCOPED_TRACE(marker);
    // The watch starts before the first SecretString is made, so the earliest copies are covered
    // too.
    velmo::testing::arm_wipe_watch(marker);
    {
      auto created = vault::create_vault(path, SecretString(kPassphrase));
      ASSERT_TRUE(created.ok());
      vault::VaultBackend backend(created.release_value());
      ASSERT_TRUE(backend.set("account.a.session", kValue).ok());
      ASSERT_TRUE(backend.set("account.a.session", kValue).ok());  // replaces the first copy
      // The first backend is still alive, so two sets of decrypted entries exist at once and both
      // have to be wiped.
      auto opened = vault::open_vault(path, SecretString(kPassphrase));
      ASSERT_TRUE(opened.ok());
      vault::VaultBackend reopened(opened.release_value());
      auto value = reopened.get("account.a.session");
      ASSERT_TRUE(value.ok() && value.value());
      // Compares through the view. A copy into std::string would be long enough to land on the
      // heap and would be found by the watch.
      EXPECT_EQ(value.value()->view(), kValue);
      // Removing an entry gives up its value while the vault stays open, so this path has to wipe
      // as well.
      ASSERT_TRUE(reopened.remove("account.a.session").ok());
    }
    // The inner block has ended, so the vaults, the backends and the fetched value are gone and
    // their memory has been given back. Checking inside the block would miss what their
    // destructors release.
    EXPECT_EQ(velmo::testing::disarm_wipe_watch(), 0u);
  }
}

}  // namespace
