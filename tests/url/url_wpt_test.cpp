// Runs the public URL test suite vendored in tests/url/testdata (urltestdata.json, toascii.json, the
// href rows of setters_tests.json) row by row. Other files of the same format run through the
// environment variables VELMO_URL_TESTDATA, VELMO_URL_TOASCII_TESTDATA and VELMO_URL_SETTERS_TESTDATA.
#include "url/url.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "url/form_urlencoded.hpp"

namespace velmo::url {
namespace {

// A variable that is set replaces the whole path, not just the folder. When reading or parsing
// fails, the failure is recorded and a null value is returned; looping over that value runs no
// rows, but the test has already failed.
Json load_suite(const char* variable, const char* file_name) {
  const char* from_environment = std::getenv(variable);
  const std::string path = from_environment != nullptr
                               ? std::string(from_environment)
                               : std::string(VELMO_SOURCE_DIR "/tests/url/testdata/") + file_name;
  auto text = read_file(path);
  if (!text.ok()) {
    ADD_FAILURE() << "cannot read " << path << ": " << text.error().message;
    return Json();
  }
  auto json = parse_json(text.value());
  if (!json) {
    ADD_FAILURE() << path << " is not JSON";
    return Json();
  }
  return std::move(*json);
}

struct Tally {
  const char* suite;
  int passed = 0;
  int failed = 0;
  // Printing in the destructor gives the counts at the end of the test, even if it is left early.
  ~Tally() { std::cout << "[ rows     ] " << suite << ": " << passed << " passed, " << failed << " failed\n"; }
  void add(bool ok) { ok ? ++passed : ++failed; }
};

// Compares the URL's components with the row's; answers whether all matched.
bool expect_components(const Url& url, const Json& row) {
  bool ok = true;
  // A component that the row does not name is skipped. A mismatch is recorded without stopping, so
  // one run shows every component that differs in the row.
  auto check = [&](const char* key, std::string_view actual) {
    if (!row.contains(key)) return;
    const std::string expected = row[key].get<std::string>();
    if (actual != expected) {
      ADD_FAILURE() << key << ": got \"" << actual << "\", expected \"" << expected << "\"";
      ok = false;
    }
  };
  check("href", url.href());
  check("protocol", url.protocol());
  check("username", url.username());
  check("password", url.password());
  check("host", url.host());
  check("hostname", url.hostname());
  check("port", url.port());
  check("pathname", url.pathname());
  check("search", url.search());
  check("hash", url.hash());
  // The guard keeps origin() from being called for rows that state no origin.
  if (row.contains("origin")) check("origin", url.origin());
  if (row.contains("searchParams")) {
    // The row gives the parameters as text, so the query is split into pairs and written out again
    // before comparing. A URL without a query counts as an empty list.
    const auto pairs = parse_form_urlencoded(url.query().value_or(""));
    check("searchParams", serialize_form_urlencoded(pairs));
  }
  return ok;
}

// Checks one row of urltestdata.json; answers whether it passed.
bool check_url_row(const Json& row) {
  // A row must have both "input" and "base", with null for no base, because reading an absent key
  // of a constant JSON value is not allowed.
  const std::string input = row["input"].get<std::string>();
  SCOPED_TRACE("input: " + input + (row["base"].is_string() ? " base: " + row["base"].get<std::string>() : ""));
  // Holds the base for the whole call, since parse() takes it by pointer and null means that there
  // is none.
  std::optional<Url> base;
  if (row["base"].is_string()) {
    auto parsed_base = parse(row["base"].get<std::string>());
    if (!parsed_base.ok()) {
      // Parsing against a base that fails fails: such a row expects failure.
      const bool expects_failure = row.value("failure", false);
      EXPECT_TRUE(expects_failure) << "the base does not parse";
      return expects_failure;
    }
    base = parsed_base.release_value();
  }
  auto url = parse(input, base ? &*base : nullptr);
  if (row.value("failure", false)) {
    // The message is built only when the expectation fails, which is when the URL did parse, so
    // value() is not touched on a failed result.
    EXPECT_FALSE(url.ok()) << "parsed as " << url.value().href();
    return !url.ok();
  }
  if (!url.ok()) {
    ADD_FAILURE() << "does not parse";
    return false;
  }
  return expect_components(url.value(), row);
}

TEST(UrlTestData, EveryRowParsesAsTheSuiteExpects) {
  const Json suite = load_suite("VELMO_URL_TESTDATA", "urltestdata.json");
  Tally tally{"urltestdata.json"};
  for (const auto& row : suite) {
    if (row.is_object()) tally.add(check_url_row(row));  // the strings are comments
  }
  EXPECT_EQ(tally.failed, 0);
}

TEST(UrlTestData, ARowWhoseBaseFailsExpectsFailure) {
  EXPECT_TRUE(check_url_row(Json::parse(R"({"input": "a", "base": "http://[", "failure": true})")));
  // This row names a result although its base cannot be parsed, so the check must complain. The
  // macro catches that complaint and passes if there is exactly one with this text.
  EXPECT_NONFATAL_FAILURE(check_url_row(Json::parse(R"({"input": "a", "base": "http://[", "href": "a"})")),
                          "the base does not parse");
}

TEST(ToAsciiData, EveryHostBecomesItsAsciiFormOrIsRefused) {
  const Json suite = load_suite("VELMO_URL_TOASCII_TESTDATA", "toascii.json");
  Tally tally{"toascii.json"};
  for (const auto& row : suite) {
    if (!row.is_object()) continue;
    const std::string input = row["input"].get<std::string>();
    SCOPED_TRACE("input: " + input);
    // The host is placed between a fixed scheme and a fixed path. If part of the input ended up
    // outside the host, the comparison with "/x" and the whole href would show it.
    auto url = parse("https://" + input + "/x");
    // A null output marks a host that must be refused.
    if (row["output"].is_null()) {
      EXPECT_FALSE(url.ok()) << "parsed as " << url.value().href();
      tally.add(!url.ok());
      continue;
    }
    const std::string expected = row["output"].get<std::string>();
    if (!url.ok()) {
      ADD_FAILURE() << "does not parse";
      tally.add(false);
      continue;
    }
    // The four comparisons are joined into one answer so that a row counts once in the tally.
    const bool ok = url.value().host() == expected && url.value().hostname() == expected &&
                    url.value().pathname() == "/x" && url.value().href() == "https://" + expected + "/x";
    EXPECT_TRUE(ok) << "got " << url.value().href() << ", expected host " << expected;
    tally.add(ok);
  }
  EXPECT_EQ(tally.failed, 0);
}

// Setting href is parsing anew; the other setters are not part of this parser.
TEST(SettersData, HrefRowsParseTheNewValue) {
  const Json suite = load_suite("VELMO_URL_SETTERS_TESTDATA", "setters_tests.json");
  // After a failed load the failure is already recorded and there are no rows to run.
  if (!suite.is_object() || !suite.contains("href")) return;
  Tally tally{"setters_tests.json (href)"};
  for (const auto& row : suite["href"]) {
    const std::string value = row["new_value"].get<std::string>();
    SCOPED_TRACE("new value: " + value);
    // The new value is parsed without a base, so it has to be a complete URL by itself; the row's
    // old href plays no part.
    auto url = parse(value);
    if (!url.ok()) {
      ADD_FAILURE() << "does not parse";
      tally.add(false);
      continue;
    }
    // Only the components listed under "expected" are compared.
    tally.add(expect_components(url.value(), row["expected"]));
  }
  EXPECT_EQ(tally.failed, 0);
}

}  // namespace
}  // namespace velmo::url
