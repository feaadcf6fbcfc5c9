/*
 * Creates, opens and rewrites the encrypted vault file. Creating derives a key from the passphrase
 * with Argon2id and seals an empty vault; opening parses the JSON envelope, derives the key from
 * the settings stored there, decrypts, and hands the plaintext to the payload reader. Sealing
 * rebuilds the whole file from the entries in memory. Both directions give the cipher the same
 * header text as associated data, so the functions that build it tie writer and reader together.
 */
#include "vault/vault_file.hpp"

#include <sodium.h>

#include <optional>
#include <set>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/verify.hpp"

namespace velmo::vault {
namespace {

void ensure_sodium() {
  // sodium_init gives 1 when the library was set up before, so only a negative value is a failure.
  // The static runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  VELMO_VERIFY(ready);
}

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string describe_symbol(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15];
}

// Why the strict decoder refused `text`: a bad symbol and its offset, the length, or the padding.
std::string describe_base64_fault(std::string_view text) {
  // A text gets the first fault that applies. "AB==" passes all but the last: B stands for 1,
  // whose low four bits belong to no byte, so that symbol is named. Only an empty text reaches the
  // final return.
  const auto padding = text.find('=');
  const std::size_t body = padding == std::string_view::npos ? text.size() : padding;
  for (std::size_t i = 0; i < body; ++i)
    if (kBase64Alphabet.find(text[i]) == std::string_view::npos)
      return "invalid symbol " + describe_symbol(text[i]) + " at offset " + std::to_string(i);
  if (text.size() % 4 != 0) return "invalid length " + std::to_string(text.size());
  if (padding != std::string_view::npos) {
    for (std::size_t i = padding; i < text.size(); ++i)
      if (text[i] != '=') return "invalid symbol " + describe_symbol(text[i]) + " at offset " + std::to_string(i);
    if (text.size() - padding > 2) return "invalid padding";
  }
  if (body > 0)
    return "invalid last symbol " + describe_symbol(text[body - 1]) + " at offset " + std::to_string(body - 1) +
           " (stray bits)";
  return "invalid base64";
}

Result<std::string> decode_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return read_error(describe_base64_fault(text));
  return std::move(*bytes);
}

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Tracks the containers the parser is in, to catch a repeated known key of the envelope or of
// "kdf" (the strict parser's rule for the fields we read; unknown keys may repeat).
class DuplicateWatch {
 public:
  bool on_event(Json::parse_event_t event, const Json& parsed) {
    // The parser keeps calling after a refusal; answering false from then on drops whatever still
    // follows.
    if (m_too_deep) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Nothing deeper is built: an unknown member nested without end would otherwise be kept.
        if (m_frames.size() >= kMaxJsonDepth) {
          m_too_deep = true;
          return false;
        }
        // name_of_child reads the parent's last_key, so it has to run before the new frame is
        // pushed.
        m_frames.push_back({event == Json::parse_event_t::object_start, name_of_child(), {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!m_frames.empty()) m_frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto& frame = m_frames.back();
        frame.last_key = parsed.get<std::string>();
        // The parsed object holds one value per key, so a repeat can only be noticed here. The
        // first one found is kept: {"kdf":{"salt":"a","salt":"b"}} reports "salt", while the same
        // pair inside an unknown member passes.
        if (is_known(frame.last_key) && !frame.seen.insert(frame.last_key).second && m_duplicate.empty())
          m_duplicate = frame.last_key;
        break;
      }
      default:
        break;
    }
    return true;
  }
  const std::string& duplicate() const { return m_duplicate; }
  bool too_deep() const { return m_too_deep; }

 private:
  struct Frame {
    bool object;
    std::string name;  // the key this container is the value of; empty for the top and array items
    std::string last_key;
    std::set<std::string> seen;
  };
  std::string name_of_child() const {
    if (m_frames.empty() || !m_frames.back().object) return {};
    return m_frames.back().last_key;
  }
  bool is_known(const std::string& key) const {
    // With one frame open a key can only belong to the envelope; with two, the inner one must be
    // the envelope's "kdf" object.
    if (m_frames.size() == 1) return key == "format" || key == "kdf" || key == "nonce" || key == "ciphertext";
    if (m_frames.size() == 2 && m_frames[0].object && m_frames[1].object && m_frames[1].name == "kdf")
      return key == "algorithm" || key == "memoryKib" || key == "iterations" || key == "parallelism" || key == "salt";
    return false;
  }
  std::vector<Frame> m_frames;
  std::string m_duplicate;
  bool m_too_deep = false;
};

// Hears the parser's events to learn, without a throw, its text for why `text` is not one JSON
// value: the parser hands its error to parse_error instead of throwing it. Builds nothing.
class SyntaxFault {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool key(Json::string_t&) { return true; }
  // Takes the library's base exception because a number out of range arrives here as well as a
  // syntax error. The text is copied, since the exception need not outlive the call.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    m_text = error.what();
    return false;
  }
  const std::string& text() const { return m_text; }

 private:
  std::string m_text = "invalid JSON";
};

// "[json.exception.parse_error.101] parse error at line 1, column 1: ..." for a text the strict
// parser refused.
std::string syntax_fault(std::string_view text) {
  SyntaxFault fault;
  (void)Json::sax_parse(text.begin(), text.end(), &fault, Json::input_format_t::json, /*strict=*/true);
  return fault.text();
}

// The pointer leads into `object`, which must outlive it. A member that is null counts as present
// and is left to the callers' type checks.
Result<const Json*> field(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) return read_error("missing field `" + std::string(name) + "`");
  return &*found;
}

Result<std::uint32_t> u32_field(const Json& object, std::string_view name) {
  const Json* value = VELMO_TRY(field(object, name));
  // Type first, then range: -1, 1.0 and "1" fail the first test, 4294967296 the second. Reading 64
  // bits before narrowing lets the range be seen.
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > 0xFFFFFFFFu)
    return read_error("invalid type for `" + std::string(name) + "`: expected a whole number from 0 to 4294967295");
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

Result<std::string> string_field(const Json& object, std::string_view name) {
  const Json* value = VELMO_TRY(field(object, name));
  if (!value->is_string()) return read_error("invalid type for `" + std::string(name) + "`: expected a string");
  return value->get<std::string>();
}

// Serves both the file and the authenticated header, so names, order and values are part of the
// format: a change here would keep vaults sealed earlier from opening.
OrderedJson kdf_json(const Kdf& kdf) {
  OrderedJson out = OrderedJson::object();
  out["algorithm"] = kdf.algorithm;
  out["memoryKib"] = kdf.memory_kib;
  out["iterations"] = kdf.iterations;
  out["parallelism"] = kdf.parallelism;
  out["salt"] = kdf.salt;
  return out;
}

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  // Bytes of the form 10xxxxxx continue a character and are skipped, which leaves one count per
  // code point: "é" is C3 A9 and counts once.
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

Error read_error(std::string_view detail) {
  return Error{std::string(kReadPrefix) + std::string(detail)};
}
Error write_error(std::string_view detail) {
  return Error{std::string(kWritePrefix) + std::string(detail)};
}
bool is_wrong_passphrase(const Error& error) {
  // Compares the whole message, so open_vault has to return this text without the read prefix.
  return error.message == kWrongPassphrase;
}

std::string render_sealed(const Sealed& sealed) {
  OrderedJson out = OrderedJson::object();
  out["format"] = sealed.format;
  out["kdf"] = kdf_json(sealed.kdf);
  out["nonce"] = sealed.nonce;
  out["ciphertext"] = sealed.ciphertext;
  return out.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<Sealed> parse_sealed(std::string_view text) {
  DuplicateWatch watch;
  const Json parsed = Json::parse(
      text.begin(), text.end(),
      [&watch](int, Json::parse_event_t event, Json& value) { return watch.on_event(event, value); },
      /*allow_exceptions=*/false);
  // A syntax error goes first. When the callback drops the top value the library leaves null, not
  // a discarded value, so the depth must be asked before the object test, which would otherwise
  // blame the type.
  if (parsed.is_discarded()) return read_error(syntax_fault(text));
  if (watch.too_deep()) return read_error("nested too deeply");
  if (!watch.duplicate().empty()) return read_error("duplicate field `" + watch.duplicate() + "`");
  if (!parsed.is_object()) return read_error("invalid type: expected an object");

  Sealed sealed;
  // Only presence and types are checked here; open_vault judges the format number and the
  // algorithm, derive_vault_key the costs and the salt.
  sealed.format = VELMO_TRY(u32_field(parsed, "format"));
  const Json* kdf = VELMO_TRY(field(parsed, "kdf"));
  if (!kdf->is_object()) return read_error("invalid type for `kdf`: expected an object");
  sealed.kdf.algorithm = VELMO_TRY(string_field(*kdf, "algorithm"));
  sealed.kdf.memory_kib = VELMO_TRY(u32_field(*kdf, "memoryKib"));
  sealed.kdf.iterations = VELMO_TRY(u32_field(*kdf, "iterations"));
  sealed.kdf.parallelism = VELMO_TRY(u32_field(*kdf, "parallelism"));
  sealed.kdf.salt = VELMO_TRY(string_field(*kdf, "salt"));
  sealed.nonce = VELMO_TRY(string_field(parsed, "nonce"));
  sealed.ciphertext = VELMO_TRY(string_field(parsed, "ciphertext"));
  return sealed;
}

std::string vault_header(const Kdf& kdf) {
  // Sealing and opening each build this anew and must get the same bytes. It is made from the
  // values, not from the file's text, so white space and unknown members in the file do not
  // matter, while a changed KDF setting does.
  OrderedJson header = OrderedJson::object();
  header["format"] = kFormat;
  header["kdf"] = kdf_json(kdf);
  return to_compact_json(header);
}

Result<SecretBytes> derive_vault_key(const SecretString& passphrase, const Kdf& kdf) {
  ensure_sodium();
  // On opening, these settings come from a file not yet authenticated, so the bounds have to
  // precede the costly call. The lane product is taken in 64 bits: 536870912 times 8 would wrap to
  // 0 in 32.
  const std::string salt = VELMO_TRY(decode_base64(kdf.salt));
  // Argon2's own limits first, then what this build can derive, then our bounds on the cost.
  if (kdf.memory_kib < 8 || std::uint64_t{kdf.memory_kib} < 8 * std::uint64_t{kdf.parallelism})
    return read_error("memory cost is too small");
  if (kdf.iterations == 0) return read_error("time cost is too small");
  if (kdf.parallelism == 0) return read_error("not enough threads");
  if (kdf.parallelism > 16'777'215) return read_error("too many threads");
  if (passphrase.size() > 0xFFFFFFFFu) return read_error("password is too long");
  if (salt.size() < 8) return read_error("salt is too short");
  if (salt.size() > 0xFFFFFFFFu) return read_error("salt is too long");
  // libsodium's Argon2id runs one lane over a 16-byte salt, which is all we ever write.
  if (kdf.parallelism != 1) return read_error("only one lane is supported");
  // crypto_pwhash takes the salt as a bare pointer and reads a fixed 16 bytes from it, so the
  // length must match exactly.
  if (salt.size() != kSaltBytes) return read_error("only a 16-byte salt is supported");
  if (kdf.memory_kib > kMaxMemoryKib) return read_error("memory cost is too large");
  if (kdf.iterations > kMaxIterations) return read_error("time cost is too large");

  // A wrong passphrase goes unnoticed here: it yields a key like any other, and only the
  // decryption in open_vault fails.
  SecretBytes key(kKeyBytes);
  // The memory limit is wanted in bytes, so 65536 KiB becomes 67108864. A failure usually means
  // that this memory could not be had.
  if (crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(),
                    reinterpret_cast<const unsigned char*>(salt.data()), kdf.iterations,
                    std::size_t{kdf.memory_kib} * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    wipe(key.bytes());
    return read_error("the key derivation failed");
  }
  return key;
}

Result<void> seal_vault(const OpenVault& vault) {
  ensure_sodium();
  const SecretString payload = serialise_payload(vault.entries);
  unsigned char nonce[kNonceBytes];
  // The key stays the same from write to write, so each sealing needs a fresh nonce; a repeat
  // under one key would break the cipher's secrecy. XChaCha20's 24 bytes are long enough to be
  // drawn at random.
  randombytes_buf(nonce, sizeof nonce);
  const std::string header = vault_header(vault.kdf);

  std::vector<unsigned char> ciphertext(payload.size() + kTagBytes);
  unsigned long long length = 0;
  // libsodium aborts the process on a message above its limit, so the size is tested first and
  // becomes an ordinary error.
  if (payload.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX ||
      crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), &length, payload.bytes().data(), payload.size(),
                                                 as_bytes(header).data(), header.size(), nullptr, nonce,
                                                 vault.key.data()) != 0)
    return write_error("encryption failed");

  Sealed sealed{kFormat, vault.kdf, base64_encode(nonce), base64_encode({ciphertext.data(), length})};
  auto written = write_file_atomic(vault.path, render_sealed(sealed));
  if (!written.ok()) return write_error(written.error().message);
  return {};
}

Result<OpenVault> open_vault(const std::filesystem::path& path, const SecretString& passphrase) {
  ensure_sodium();
  auto text = read_file(path);
  if (!text.ok()) return read_error(text.error().message);
  Sealed sealed = VELMO_TRY(parse_sealed(text.value()));
  // Must come before the header is rebuilt, because vault_header writes kFormat and not the number
  // that was read.
  if (sealed.format != kFormat || sealed.kdf.algorithm != "argon2id") return read_error("unknown format");

  SecretBytes key = VELMO_TRY(derive_vault_key(passphrase, sealed.kdf));
  const std::string nonce = VELMO_TRY(decode_base64(sealed.nonce));
  const std::string ciphertext = VELMO_TRY(decode_base64(sealed.ciphertext));
  // The decryption gets a bare pointer and reads the full nonce length from it, whatever the
  // string holds.
  if (nonce.size() != kNonceBytes) return read_error("bad nonce");
  const std::string header = vault_header(sealed.kdf);

  // Too short to hold even the tag; without this test the subtraction below would wrap.
  if (ciphertext.size() < kTagBytes) return Error{std::string(kWrongPassphrase)};
  SecretBytes payload(ciphertext.size() - kTagBytes);
  unsigned long long length = 0;
  // The tag covers the header as well as the ciphertext. A mismatch cannot tell a wrong passphrase
  // from an altered file, so both give the same message.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(payload.data(), &length, nullptr, as_bytes(ciphertext).data(),
                                                 ciphertext.size(), as_bytes(header).data(), header.size(),
                                                 as_bytes(nonce).data(), key.data()) != 0)
    return Error{std::string(kWrongPassphrase)};

  // Decryption has succeeded by now, so a fault in the payload is a read error and not a matter of
  // the passphrase.
  auto entries = parse_payload(payload.bytes().first(length));
  if (!entries.ok()) return read_error(entries.error().message);
  return OpenVault{path, std::move(sealed.kdf), std::move(key), entries.release_value()};
}

Result<OpenVault> create_vault(const std::filesystem::path& path, const SecretString& passphrase) {
  if (count_characters(passphrase.view()) < kMinPassphraseCharacters) return Error{std::string(kPassphraseTooShort)};
  unsigned char salt[kSaltBytes];
  random_bytes(salt);
  Kdf kdf{"argon2id", kMemoryKib, kIterations, kParallelism, base64_encode(salt)};
  SecretBytes key = VELMO_TRY(derive_vault_key(passphrase, kdf));
  // `kdf` is moved only after the key was derived from it. The empty entries are sealed as {}, so
  // a vault is returned only once its file has been written.
  OpenVault vault{path, std::move(kdf), std::move(key), {}};
  VELMO_TRY(seal_vault(vault));
  return vault;
}

}  // namespace velmo::vault
