/*
 * Checks how versions are ordered and how an update manifest becomes an offer, by running tables
 * of text through two functions. compare_versions yields a sign, or nothing if a version is
 * malformed. offered_update has three outcomes: an error for a bad manifest, success without a
 * value when there is nothing to install, and success with an update. Tests therefore look at ok()
 * first, then at the optional, and only then at its fields.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

namespace {

using velmo::updater::compare_versions;
using velmo::updater::offered_update;

TEST(CompareVersions, FollowsSemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // A pre-release ranks below its release, and more identifiers rank above fewer when the rest is
  // equal. Numeric identifiers compare as numbers, so beta.2 is below beta.11, and rank below
  // words, so alpha.1 is below alpha.beta. Build data after "+" does not count.
  const Case cases[] = {
      {"0.2.0", "0.1.0", 1},
      {"0.1.0", "0.1.0", 0},
      {"0.1.0", "0.1.1", -1},
      {"0.10.0", "0.9.0", 1},  // numbers, not texts
      {"1.0.0", "0.99.99", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0+build.7", 0},
      {"1.0.0+build", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto order = compare_versions(c.a, c.b);
    ASSERT_TRUE(order.has_value());
    // Reduces the result to -1, 0 or 1, so the test depends on the sign and not on the size.
    EXPECT_EQ(*order < 0 ? -1 : (*order > 0 ? 1 : 0), c.expected);
  }
  // Malformed texts must give no order at all, not a guess. Among them are leading zeros, empty
  // identifiers, a "v" or space in front, and a number of 20 digits, which is more than 64 bits
  // can hold.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1..0",
                          "1.0.0-a..b", " 1.0.0", "1.0.x", "99999999999999999999.0.0", "1.0.0-ä"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(compare_versions(bad, "0.1.0").has_value());
  }
}

TEST(OfferedUpdate, ReadsThePlatformEntryOrTheTopLevel) {
  // The manifest has a usable url and signature at the top and under two platforms, all different,
  // so the result tells which place was read.
  const auto from_platforms = offered_update(
      R"({"version":"0.2.0","notes":"Fixes","pub_date":"2024-01-01T00:00:00Z","url":"https://top/x","signature":"t",
          "platforms":{"windows-x86_64":{"url":"https://w/x","signature":"w"},
                       "linux-x86_64":{"url":"https://l/x","signature":"l"}}})",
      "0.1.0");
  ASSERT_TRUE(from_platforms.ok()) << from_platforms.error().message;
  ASSERT_TRUE(from_platforms.value().has_value());
  EXPECT_EQ(from_platforms.value()->version, "0.2.0");
  EXPECT_EQ(from_platforms.value()->notes, "Fixes");
  // The linux-x86_64 entry wins over the top level for url and signature, while version and notes
  // come from the top.
  EXPECT_EQ(from_platforms.value()->url.href(), "https://l/x");
  EXPECT_EQ(from_platforms.value()->signature, "l");

  // Without "platforms" the top-level url and signature are used. A null "notes" counts as absent,
  // not as an error.
  const auto top = offered_update(R"({"version":"0.2.0","notes":null,"url":"https://top/x","signature":"t"})", "0.1.0");
  ASSERT_TRUE(top.ok()) << top.error().message;
  ASSERT_TRUE(top.value().has_value());
  EXPECT_FALSE(top.value()->notes.has_value());
  EXPECT_EQ(top.value()->url.href(), "https://top/x");
}

TEST(OfferedUpdate, OffersNothingThatIsNotNewerOrNotForThisPlatform) {
  // The running version is 0.1.0, so an equal one, an older one and its own release candidate
  // offer nothing. The last manifest is newer but lists another platform alone, which is no error
  // either.
  for (const char* manifest : {
           R"({"version":"0.1.0","url":"https://x/y","signature":"s"})",
           R"({"version":"0.0.9","url":"https://x/y","signature":"s"})",
           R"({"version":"0.1.0-rc.1","url":"https://x/y","signature":"s"})",
           R"({"version":"0.1.0"})",  // nothing to install is needed when nothing is newer
           R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"s"}}})",
       }) {
    SCOPED_TRACE(manifest);
    const auto offered = offered_update(manifest, "0.1.0");
    // The result must be a success with no value inside; a caller can thus tell "up to date" from
    // a broken manifest.
    ASSERT_TRUE(offered.ok()) << offered.error().message;
    EXPECT_FALSE(offered.value().has_value());
  }
}

TEST(OfferedUpdate, RefusesManifestsThatAreNotManifests) {
  // The manifest is a std::string because some are put together at run time; the error is compared
  // word for word.
  struct Case {
    std::string manifest;
    const char* error;
  };
  // Every version that parses here is newer than 0.1.0, so the checks on the download fields are
  // reached. An entry for the platform must be complete: a missing signature is not filled in from
  // the top level. The last signature, 17 x 1024 = 17408 characters, is refused for its length.
  const Case cases[] = {
      {"not json", "the update manifest is not JSON"},
      {"", "the update manifest is not JSON"},
      {std::string(20, '[') + std::string(20, ']'), "the update manifest is not JSON"},  // too deep
      {R"(["0.2.0"])", "the update manifest is not an object"},
      {R"({"url":"https://x/y","signature":"s"})", "the update manifest has no \"version\""},
      {R"({"version":2,"url":"https://x/y","signature":"s"})", "the update manifest's \"version\" is not a valid text"},
      {R"({"version":"two","url":"https://x/y","signature":"s"})",
       "the update manifest's \"version\" is not a semantic version"},
      {R"({"version":"0.2.0","signature":"s"})", "the update manifest has no \"url\""},
      {R"({"version":"0.2.0","url":"https://x/y"})", "the update manifest has no \"signature\""},
      {R"({"version":"0.2.0","url":"https://x/y","signature":["s"]})",
       "the update manifest's \"signature\" is not a valid text"},
      {R"({"version":"0.2.0","notes":5,"url":"https://x/y","signature":"s"})",
       "the update manifest's \"notes\" is not a valid text"},
      {R"({"version":"0.2.0","url":"http://x/y","signature":"s"})", "the update's download location is not https"},
      {R"({"version":"0.2.0","platforms":[]})", "the update manifest's \"platforms\" is not an object"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":"https://x/y"}})",
       "the update manifest's platform entry is not an object"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/y"}},"signature":"s"})",
       "the update manifest has no \"signature\""},
      {R"({"version":"0.2.0","url":"https://x/y","signature":")" + std::string(17 * 1024, 's') + "\"}",
       "the update manifest's \"signature\" is not a valid text"},
  };
  for (const auto& c : cases) {
    // Cut to 100 characters, so the manifest with the huge signature does not flood the output of
    // a failure.
    SCOPED_TRACE(c.manifest.substr(0, 100));
    const auto offered = offered_update(c.manifest, "0.1.0");
    ASSERT_FALSE(offered.ok());
    EXPECT_EQ(offered.error().message, c.error);
  }
}

}  // namespace
