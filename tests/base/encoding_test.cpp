/*
 * Pins the text encodings and the account id rule with known answers, round trips and lists of
 * input to refuse. The two base64 encoders are also compared with each other, so a change to one
 * that alters its output shows up against the other.
 */
#include "base/encoding.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

TEST(Base64, RoundTripsAndDecodesStrictly) {
  EXPECT_EQ(velmo::base64_encode(std::string_view("hello")), "aGVsbG8=");
  EXPECT_EQ(velmo::base64_encode(std::string_view("")), "");
  EXPECT_EQ(velmo::base64_decode("aGVsbG8=").value(), "hello");
  EXPECT_EQ(velmo::base64_decode("").value(), "");
  // The lengths leave 0, 1 and 2 bytes in the last group of three, and 1000 bytes are enough for
  // the odd step of 37 to reach every byte value.
  for (const auto& n : {0, 1, 2, 3, 4, 5, 255, 1000}) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    SCOPED_TRACE(n);
    EXPECT_EQ(velmo::base64_decode(velmo::base64_encode(std::string_view(bytes))), bytes);
  }
  // Some of these fail only on leftover bits: in "aGl=" the "l" is 37, binary 100101, and its last
  // two bits belong to no byte and must be zero, as in "aGk=".
  for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGVs bG8=", "aGVsbG8=\n", "aGVs_G8=", "====", "a===", "aG=sbG8=",
                          "aGVsbG8==", "aGk=aGk=", "aGl="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(velmo::base64_decode(bad).has_value());
  }
}

// The table encoder writes what the constant-time one writes: each length of the last group,
// each length around its eight-byte reads, and every byte value at every position of a group.
TEST(Base64, TheFastEncoderWritesTheSameText) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 167 + 89));
    SCOPED_TRACE(n);
    EXPECT_EQ(velmo::base64_encode_fast(bytes), velmo::base64_encode(std::string_view(bytes)));
  }
  std::string every;
  // Group b holds b, b + 85 and b + 170 modulo 256, so each position runs through all 256 values;
  // group 255 is 255, 84, 169.
  for (int i = 0; i < 3 * 256; ++i) every.push_back(static_cast<char>(i / 3 + (i % 3) * 85));
  EXPECT_EQ(velmo::base64_encode_fast(every), velmo::base64_encode(std::string_view(every)));
}

TEST(AccountId, AllowsOnlyTheSafeAlphabet) {
  EXPECT_TRUE(velmo::is_valid_account_id("a"));
  EXPECT_TRUE(velmo::is_valid_account_id("Acc-01_x"));
  // 128 characters is the longest id allowed.
  EXPECT_TRUE(velmo::is_valid_account_id(std::string(128, 'a')));
  EXPECT_FALSE(velmo::is_valid_account_id(""));
  EXPECT_FALSE(velmo::is_valid_account_id(std::string(129, 'a')));
  for (const char* bad : {"a.b", "a/b", "..", "a b", "é", "a\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(velmo::is_valid_account_id(bad));
  }
}

TEST(HexEncode, WritesLowerCase) {
  const unsigned char bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(velmo::hex_encode(bytes), "00abff");
}
