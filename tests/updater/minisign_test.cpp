/*
 * Tests the minisign reader and verifier from two sides: hand-built bytes feed the key and
 * signature parsers, and files written by the minisign program feed the verifier. The hand-built
 * cases need no real key, because parsing judges the form and not the cryptography. The
 * verification test parses a real signature, shows that it is accepted, then alters one field of a
 * parsed copy at a time, so that a refusal can be traced to that field. Many refusals are compared
 * by their whole error text, so a change of wording breaks these tests too.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "base/encoding.hpp"
#include "minisign_tool.hpp"

namespace {

using velmo::base64_encode;
using velmo::updater::parse_public_key;
using velmo::updater::parse_signature;
using velmo::updater::verify_signature;

// Builds the decoded form that keys and signatures share: two algorithm letters, eight id bytes,
// then filler where the key or the signature bytes would be. A key is 2 + 8 + 32 = 42 bytes, a
// signature 2 + 8 + 64 = 74.
std::string bytes_of(std::string_view algorithm, std::string_view id, std::size_t rest, char fill = 'k') {
  return std::string(algorithm) + std::string(id) + std::string(rest, fill);
}

// Joins the four lines as they are given and checks nothing, so a case can put a damaged part into
// an otherwise correct file.
std::string signature_text(const std::string& line, const std::string& comment, const std::string& global) {
  return "untrusted comment: signature from minisign secret key\n" + line + "\ntrusted comment: " + comment + "\n" +
         global + "\n";
}

TEST(ParsePublicKey, TakesTheKeyLineOrTheKeyFileAndRefusesAnythingElse) {
  const std::string good = base64_encode(bytes_of("Ed", "12345678", 32));
  struct Case {
    std::string text;
    bool ok;
  };
  // The decoded size has to be checked, not the length of the text: 41 bytes (a rest of 31) and 42
  // bytes (a rest of 32) both encode to 56 characters, the shorter one with a padding sign.
  const Case cases[] = {
      {good, true},
      {"  " + good + "\n", true},
      {"untrusted comment: minisign public key 3837363534333231\n" + good + "\n", true},
      {"untrusted comment: minisign public key\r\n" + good + "\r\n", true},
      {base64_encode(bytes_of("ED", "12345678", 32)), false},  // keys are never prehashed
      {base64_encode(bytes_of("Ex", "12345678", 32)), false},
      {base64_encode(bytes_of("Ed", "12345678", 31)), false},
      {base64_encode(bytes_of("Ed", "12345678", 33)), false},
      {good.substr(0, good.size() - 1), false},  // broken padding
      {"!" + good.substr(1), false},
      {"", false},
      {"untrusted comment: only a comment\n", false},
      {"untrusted comment: x\n" + good + "\nmore\n", false},
      {"comment: x\n" + good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto key = parse_public_key(c.text);
    EXPECT_EQ(key.ok(), c.ok);
    if (key.ok()) {
      // The id must come from the decoded key and not from the comment line, since some accepted
      // rows have no comment or one without an id.
      EXPECT_EQ(std::string(key.value().key_id.begin(), key.value().key_id.end()), "12345678");
    }
  }
}

TEST(ParseSignature, ReadsBothAlgorithmsAndRefusesBrokenFiles) {
  const std::string prehashed = base64_encode(bytes_of("ED", "abcdefgh", 64));
  const std::string legacy = base64_encode(bytes_of("Ed", "abcdefgh", 64));
  const std::string global = base64_encode(std::string(64, 'g'));
  struct Case {
    std::string text;
    const char* error;  // nullptr: read
  };
  // Rests of 63, 64 and 65 give 73, 74 and 75 bytes, which all encode to 100 characters, so again
  // only the decoded size tells them apart. The third row has an empty trusted comment and no
  // final line break, and both are allowed.
  const Case cases[] = {
      {signature_text(prehashed, "version:1.2.3", global), nullptr},
      {signature_text(legacy, "timestamp:1\tfile:x", global), nullptr},
      {signature_text(prehashed, "", global).substr(0, signature_text(prehashed, "", global).size() - 1), nullptr},
      {signature_text(base64_encode(bytes_of("EE", "abcdefgh", 64)), "c", global),
       "the update signature uses an unknown algorithm"},
      {signature_text(base64_encode(bytes_of("ED", "abcdefgh", 63)), "c", global), "the update signature is malformed"},
      {signature_text(base64_encode(bytes_of("ED", "abcdefgh", 65)), "c", global), "the update signature is malformed"},
      {signature_text(prehashed, "c", base64_encode(std::string(63, 'g'))), "the update signature is malformed"},
      {signature_text("*" + prehashed.substr(1), "c", global), "the update signature is malformed"},
      {signature_text(prehashed, "c", global + "=="), "the update signature is malformed"},
      {"untrusted comment: x\n" + prehashed + "\n" + global + "\n", "the update signature is malformed"},
      {"untrusted comment: x\n" + prehashed + "\ncomment: c\n" + global + "\n", "the update signature is malformed"},
      {"comment: x\n" + prehashed + "\ntrusted comment: c\n" + global + "\n", "the update signature is malformed"},
      {signature_text(prehashed, "c", global) + "extra\n", "the update signature is malformed"},
      {"", "the update signature is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto signature = parse_signature(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(signature.ok());
      EXPECT_EQ(signature.error().message, c.error);
      // A refused signature has no value to look at, so the checks below are for accepted rows.
      continue;
    }
    ASSERT_TRUE(signature.ok()) << signature.error().message;
    EXPECT_EQ(std::string(signature.value().key_id.begin(), signature.value().key_id.end()), "abcdefgh");
  }
  // The table compares just the key id. These lines add what else the parser must carry over:
  // which algorithm was named, and the trusted comment with its tab and space unchanged.
  EXPECT_TRUE(parse_signature(signature_text(prehashed, "c", global)).value().prehashed);
  EXPECT_FALSE(parse_signature(signature_text(legacy, "c", global)).value().prehashed);
  EXPECT_EQ(parse_signature(signature_text(legacy, "a\tb c", global)).value().trusted_comment, "a\tb c");
}

TEST(SignedForVersion, NeedsTheWholeVersionWord) {
  // Nothing but the trusted comment is filled in, because the version check needs no key and no
  // signature bytes.
  velmo::updater::Signature signature;
  struct Case {
    const char* comment;
    bool named;
  };
  // Words end at a tab, a space or the end of the text. A plain substring search would wrongly
  // accept "version:0.2.01" and "xversion:0.2.0", which both contain the wanted text.
  const Case cases[] = {
      {"version:0.2.0", true},
      {"timestamp:1\tversion:0.2.0", true},
      {"version:0.2.0 hashed", true},
      {"version:0.2.01", false},
      {"version:0.2", false},
      {"xversion:0.2.0", false},
      {"timestamp:1\tfile:0.2.0", false},
      {"", false},
      {"version: 0.2.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    signature.trusted_comment = c.comment;
    EXPECT_EQ(velmo::updater::signed_for_version(signature, "0.2.0"), c.named);
  }
}

// Signatures made by Debian's minisign, in both forms, and what a change to any part does.
TEST(VerifySignature, AcceptsMinisignsSignaturesAndRefusesEveryChange) {
  velmo::testing::MinisignTool tool;
  // The tool runs the minisign command, so a machine without it fails here instead of passing with
  // nothing verified.
  ASSERT_TRUE(tool.ok());
  const auto key = parse_public_key(tool.public_key_file());
  ASSERT_TRUE(key.ok()) << key.error().message;
  ASSERT_TRUE(parse_public_key(tool.public_key_line()).ok());
  const std::string content = "#!/bin/sh\necho new\n";

  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto text = tool.sign(content, "version:0.2.0", legacy);
    ASSERT_FALSE(text.empty());
    auto signature = parse_signature(text);
    ASSERT_TRUE(signature.ok()) << signature.error().message;
    EXPECT_EQ(signature.value().prehashed, !legacy);
    EXPECT_EQ(signature.value().trusted_comment, "version:0.2.0");
    EXPECT_TRUE(verify_signature(key.value(), signature.value(), content).ok());

    // The key id matches and the content does not, so the answer must come from the signature over
    // the content.
    EXPECT_EQ(verify_signature(key.value(), signature.value(), content + " ").error().message,
              "the update's signature does not match it");
    // Each change is made on a fresh copy, so the parsed signature stays good for the next one.
    // The content still matches here, which leaves the global signature, the one that covers the
    // trusted comment, to refuse.
    auto comment = signature.value();
    comment.trusted_comment = "version:0.2.1";
    EXPECT_EQ(verify_signature(key.value(), comment, content).error().message,
              "the update signature's trusted comment does not match it");
    auto global = signature.value();
    global.global[0] ^= 1;
    EXPECT_FALSE(verify_signature(key.value(), global, content).ok());
    auto flipped = signature.value();  // the other algorithm over the same bytes
    flipped.prehashed = !flipped.prehashed;
    EXPECT_FALSE(verify_signature(key.value(), flipped, content).ok());
    // One changed bit in the last id byte is enough. The message shows that the ids are compared
    // before the signature over the content is tried.
    auto other_id = signature.value();
    other_id.key_id[7] ^= 1;
    EXPECT_EQ(verify_signature(key.value(), other_id, content).error().message,
              "the update is signed with another key");
  }

  // A second tool has a key pair of its own, so its signatures are sound but belong to another
  // key.
  velmo::testing::MinisignTool other;
  ASSERT_TRUE(other.ok());
  const auto from_other = parse_signature(other.sign(content, "version:0.2.0"));
  ASSERT_TRUE(from_other.ok());
  EXPECT_EQ(verify_signature(key.value(), from_other.value(), content).error().message,
            "the update is signed with another key");
  // The same key id on another key: the signature itself must fail.
  auto impostor = key.value();
  impostor.key_id = from_other.value().key_id;
  EXPECT_EQ(verify_signature(impostor, from_other.value(), content).error().message,
            "the update's signature does not match it");
}

}  // namespace
