/*
 * Holds the built-in asset tables against independent sources: looked-up bytes against the files
 * on disk, digest lists against digests computed here from those bytes, and the isolation page's
 * list of names against the command table. A fixture table, shared by the tests, covers the lookup
 * rules and edge cases. The main and isolation tables come from their own accessors and pass
 * through the same digest helper. Since most digest checks rest on sha256_source, one test pins
 * that function to a known value.
 */
#include "config/asset_table.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "config/digest.hpp"
#include "shell/command_table.hpp"
#include "support/allocation_count.hpp"

namespace velmo::config::generated {
const AssetData& fixture_assets();
}

namespace {

using velmo::config::GeneratedAssetTable;
using velmo::config::sha256_source;
namespace fs = std::filesystem;

const fs::path kFixtureDir = fs::path(VELMO_SOURCE_DIR) / "tests/config/assets";

// Built on the first call and kept until the process ends, so tests in one process share the
// object and whatever it has counted.
const GeneratedAssetTable& fixture() {
  static const GeneratedAssetTable table(velmo::config::generated::fixture_assets());
  return table;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file inserts nothing and sets failbit on `text`; that does no harm, as only str() is
  // read afterwards.
  text << in.rdbuf();
  return std::move(text).str();
}

bool is_script(std::string_view key) {
  return key.ends_with(".js") || key.ends_with(".mjs");
}

bool contains(std::span<const std::string_view> list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(FixtureTable, HoldsEveryVisibleFileWithItsBytesAndType) {
  struct Case {
    const char* key;
    const char* mime_type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/plain.html", "text/html"},
      {"/js/app.js", "text/javascript"},
      {"/js/mod.mjs", "text/javascript"},
      {"/style.css", "text/css"},
      {"/empty.txt", "text/plain"},
      {"/fonts/sample.woff2", "font/woff2"},
      {"/fonts/sample.woff", "font/woff"},
      {"/nested/deep/data.json", "application/json"},
  };
  // The equal count together with the lookup of each distinct key below rules out extra keys, such
  // as one for a hidden file.
  EXPECT_EQ(fixture().keys().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(contains(fixture().keys(), c.key));
    const auto bytes = fixture().get(c.key);
    ASSERT_TRUE(bytes.has_value());
    // The leading slash has to go: appending an absolute path with `/` would replace kFixtureDir
    // instead of extending it.
    EXPECT_EQ(*bytes, read_file(kFixtureDir / std::string_view(c.key).substr(1)));
    EXPECT_EQ(fixture().mime_type(c.key), c.mime_type);
  }
}

TEST(FixtureTable, FindsNothingForKeysItDoesNotHold) {
  // Near misses of real keys: no leading slash, other case, a trailing slash, a folder, a
  // shortened extension. Matching is exact, with no default page for "/".
  for (const char* key :
       {"/missing", "", "/", "index.html", "/INDEX.HTML", "/index.html/", "/.hidden", "/js", "/js/", "/index.htm"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(fixture().get(key).has_value());
    EXPECT_FALSE(fixture().mime_type(key).has_value());
    EXPECT_TRUE(fixture().inline_digests(key).empty());
  }
  // The explicit length of 12 keeps the NUL after the 11 characters of the key; a plain C string
  // would end before it and find the page.
  EXPECT_FALSE(fixture().get(std::string_view("/index.html\0", 12)).has_value());
}

TEST(Sha256Source, IsTheQuotedBase64Digest) {
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 32 digest bytes make 44 base64 characters; "sha256-" adds 7 and the two quotes 2, giving 53.
  EXPECT_EQ(sha256_source("").size(), 53u);
}

// Every table lists exactly its scripts' digests, over the bytes a lookup returns.
void expect_script_digests(const velmo::config::AssetTable& table, std::size_t extra) {
  // `extra` is the number of digests the table lists for something other than a script file.
  std::size_t scripts = 0;
  for (const auto key : table.keys()) {
    if (!is_script(key)) continue;
    SCOPED_TRACE(key);
    ++scripts;
    const auto bytes = table.get(key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(contains(table.digests(), sha256_source(*bytes)));
  }
  // Every script was found above, so an equal count shows that nothing unexpected is listed
  // besides.
  EXPECT_EQ(table.digests().size(), scripts + extra);
  for (const auto digest : table.digests()) EXPECT_EQ(digest.size(), 53u) << digest;
}

TEST(ScriptDigests, MatchTheDecompressedScriptsOfEveryTable) {
  {
    SCOPED_TRACE("fixture");
    expect_script_digests(fixture(), 0);
    // The two are /js/app.js and /js/mod.mjs; a fixed number keeps the helper from passing on a
    // table where it saw no script.
    EXPECT_EQ(fixture().digests().size(), 2u);
  }
  {
    SCOPED_TRACE("main");
    expect_script_digests(velmo::config::main_asset_table(), 0);
  }
  {
    SCOPED_TRACE("isolation");
    const auto& isolation = velmo::config::isolation_asset_table();
    // The one extra digest is that of the frame's style, looked for on the next line. The table's
    // only key is a page, so no script files add to the count.
    expect_script_digests(isolation, 1);
    EXPECT_TRUE(contains(isolation.digests(), sha256_source(velmo::config::kIsolationFrameStyle)));
  }
}

TEST(InlineDigests, CoverInlineScriptsOnlyAndKeepTheirOrder) {
  // External scripts, a script inside a comment and non-pages have none; upper-case tags and a '>'
  // inside a quoted attribute do not confuse the scan.
  const auto page = fixture().inline_digests("/index.html");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0], sha256_source("window.first = 1;"));
  // The digest covers the exact text between the tags, so the trailing newline counts.
  EXPECT_EQ(page[1], sha256_source("import \"/js/mod.mjs\";\n"));
  EXPECT_TRUE(fixture().inline_digests("/plain.html").empty());
  EXPECT_TRUE(fixture().inline_digests("/js/app.js").empty());
}

TEST(Fonts, AreCarriedInAnUncompressedBlockOfTheStream) {
  for (const char* key : {"/fonts/sample.woff2", "/fonts/sample.woff"}) {
    SCOPED_TRACE(key);
    const auto* entry = fixture().find(key);
    ASSERT_NE(entry, nullptr);
    // The bytes compress very well, yet they stand in the stream as they are, behind a few bytes
    // of stream and block header.
    EXPECT_GE(entry->compressed_size, entry->size);
    // At most 8 bytes of overhead: a font of 1000 bytes may take 1000 to 1008 in the stream.
    EXPECT_LE(entry->compressed_size, entry->size + 8);
    const std::string_view stream =
        velmo::config::generated::fixture_assets().blob.substr(entry->offset, entry->compressed_size);
    EXPECT_NE(stream.find(read_file(kFixtureDir / std::string_view(key).substr(1))), std::string_view::npos);
    EXPECT_EQ(fixture().get(key)->size(), entry->size);
  }
  const auto* script = fixture().find("/js/app.js");
  ASSERT_NE(script, nullptr);
  // Less than a fifth: a script of 1001 bytes may take at most 200.
  EXPECT_LT(script->compressed_size * 5, script->size);  // other files are compressed
}

TEST(Lookup, AllocatesOnlyTheResult) {
  const auto& table = fixture();
  const auto size = table.find("/js/app.js")->size;
  ASSERT_GT(size, 1000u);  // beyond the small-string buffer: the result is one allocation
  // The table is already built and `size` already read, so only the get() below falls between the
  // two counts.
  const auto before = velmo::testing::allocation_count();
  const auto bytes = table.get("/js/app.js");
  EXPECT_EQ(velmo::testing::allocation_count() - before, 1u);
  EXPECT_EQ(bytes->size(), size);
  // No spare capacity: the string was sized once to the entry's full length and did not grow while
  // decoding.
  EXPECT_EQ(bytes->capacity(), size);

  // The reserved decoder buffer is large enough for every entry of every table.
  const GeneratedAssetTable* tables[] = {
      &fixture(), dynamic_cast<const GeneratedAssetTable*>(&velmo::config::main_asset_table()),
      dynamic_cast<const GeneratedAssetTable*>(&velmo::config::isolation_asset_table())};
  for (const auto* t : tables) {
    // The cast gives null if an accessor returns another kind of table, which has no
    // heap_fallbacks() to ask.
    ASSERT_NE(t, nullptr);
    for (const auto key : t->keys()) EXPECT_TRUE(t->get(key).has_value()) << key;
    // Read after the loop, once every entry has been decoded at least once.
    EXPECT_EQ(t->heap_fallbacks(), 0u);
  }
}

TEST(MainTable, StartPageKeepsItsShape) {
  const auto& table = velmo::config::main_asset_table();
  const auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(table.mime_type("/index.html"), "text/html");
  EXPECT_NE(page->find("<title>Velmo Mail</title>"), std::string::npos);
  EXPECT_NE(page->find("id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->find("href=\"/velmo_mail_icon.svg\""), std::string::npos);
  EXPECT_EQ(page->find("<style"), std::string::npos);
  EXPECT_TRUE(table.inline_digests("/index.html").empty());
  EXPECT_TRUE(table.get("/velmo_mail_icon.svg").has_value());
  EXPECT_FALSE(table.get("/missing.js").has_value());
}

TEST(IsolationTable, TheHookLetsThroughTheCommandTableAndTheEventCallsOnly) {
  const auto& table = velmo::config::isolation_asset_table();
  ASSERT_EQ(table.keys().size(), 1u);
  const auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  constexpr std::string_view kOpen = "new Set(";
  const auto from = page->find(kOpen);
  ASSERT_NE(from, std::string::npos);
  const auto to = page->find(");", from);
  ASSERT_NE(to, std::string::npos);
  // Takes the text between "new Set(" and the next ");", so `new Set(["a","b"]);` gives
  // `["a","b"]`. With exceptions off, malformed text yields a discarded value, which fails the
  // is_array() check.
  const auto list = velmo::Json::parse(page->substr(from + kOpen.size(), to - from - kOpen.size()), nullptr, false);
  ASSERT_TRUE(list.is_array()) << page->substr(from, to - from);

  std::vector<std::string> names, expected;
  for (const auto& name : list) names.push_back(name.get<std::string>());
  for (const auto& command : velmo::shell::kCommands) expected.emplace_back(command.name);
  expected.emplace_back("plugin:event|listen");
  expected.emplace_back("plugin:event|unlisten");
  // Sorting both sides makes order irrelevant, while a missing, additional or repeated name still
  // shows.
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // The digests are those of the page as it is served, with the names written in.
  const auto digests = table.inline_digests("/index.html");
  ASSERT_EQ(digests.size(), 2u);
  // 8 is the length of "<script>". The last script on the page is the hook, hence the second of
  // the two digests.
  const auto hook_start = page->rfind("<script>") + 8;
  EXPECT_EQ(digests[1],
            sha256_source(std::string_view(*page).substr(hook_start, page->rfind("</script>") - hook_start)));
}

}  // namespace
