/*
 * Checks the context that generated_context() returns against literal values: identity, window,
 * content policy, plugin settings, isolation names and icon. The tests read one shared instance
 * through context(), so addresses and per-start values stay the same between them. Two tests build
 * a context of their own: one to try pointer escapes on made-up settings, the other to see which
 * isolation values change between two calls.
 */
#include "config/context.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>

#include "config/digest.hpp"

namespace {

using velmo::config::Context;
using velmo::config::generated_context;

// Built on first use and kept until the process ends. Each call returns the same object, so
// pointers into it, such as the one from window(), can be compared across calls.
const Context& context() {
  static const Context built = generated_context();
  return built;
}

// Lowercase only, and 36 characters long: 32 hex digits and 4 hyphens. With regex_match the whole
// string has to fit.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

TEST(Context, CarriesTheProductIdentity) {
  EXPECT_EQ(context().product_name, "Velmo Mail");
  EXPECT_EQ(context().version, "0.1.0");
  EXPECT_EQ(context().authors, "Velmo");
  EXPECT_EQ(context().description, "Velmo Mail desktop client");
  EXPECT_EQ(context().package_name, "velmo-desktop");
  EXPECT_TRUE(std::regex_match(context().app_id, std::regex("[a-z0-9-]+(\\.[a-z0-9-]+)+")));
  EXPECT_TRUE(context().service_origin.starts_with("https://"));
  EXPECT_EQ(context().updater_pubkey, "");
  EXPECT_TRUE(context().freeze_prototype);
  // Compares addresses, not contents: the context has to refer to the built-in tables themselves,
  // and a copy of a table would fail.
  EXPECT_EQ(context().assets, &velmo::config::main_asset_table());
  EXPECT_EQ(context().isolation.assets, &velmo::config::isolation_asset_table());
}

TEST(Context, HasOneHiddenMainWindowThatTheFrameworkDoesNotCreate) {
  ASSERT_EQ(context().windows.size(), 1u);
  const auto* window = context().window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window, &context().windows.front());
  EXPECT_EQ(window->title, "Velmo Mail");
  EXPECT_EQ(window->url, "index.html");
  EXPECT_EQ(window->width, 1280);
  EXPECT_EQ(window->height, 820);
  EXPECT_EQ(window->min_width, 960);
  EXPECT_EQ(window->min_height, 600);
  EXPECT_FALSE(window->create);
  EXPECT_FALSE(window->visible);
  EXPECT_TRUE(window->center);
  EXPECT_EQ(window->background.r, 0xF6);
  EXPECT_EQ(window->background.g, 0xF3);
  EXPECT_EQ(window->background.b, 0xEC);
  // Labels match exactly and by case, and an empty label finds nothing instead of falling back to
  // the first window.
  EXPECT_EQ(context().window("Main"), nullptr);
  EXPECT_EQ(context().window(""), nullptr);
}

TEST(Policy, HasTheThirteenDirectives) {
  const std::string& origin = context().service_origin;
  const std::string authority = origin.substr(std::string("https://").size());
  const std::map<std::string, std::string> expected = {
      {"base-uri", "'none'"},
      {"connect-src", "ipc: http://ipc.localhost " + origin + " wss://" + authority + "/api/realtime"},
      {"default-src", "'none' mailframe: http://mailframe.localhost"},
      {"font-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data:"},
      {"manifest-src", "'none'"},
      {"media-src", "'none'"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' " + velmo::config::sha256_source(velmo::config::kIsolationFrameStyle)},
      {"worker-src", "'none'"},
  };
  // Compares whole maps, so an extra directive fails just as a missing or changed one does.
  EXPECT_EQ(context().csp, expected);
  // 'self' takes 6 characters, the space 1 and the quoted hash 53: 8 for 'sha256- with its opening
  // quote, 44 for base64 of 32 bytes, 1 for the closing quote.
  EXPECT_EQ(context().csp.at("style-src").size(), 60u);
  // The spelled-out text holds for this one origin; a build with another origin is covered by the
  // map above.
  if (origin == "https://my.velmo.example") {
    EXPECT_EQ(context().csp.at("connect-src"),
              "ipc: http://ipc.localhost https://my.velmo.example wss://my.velmo.example/api/realtime");
    EXPECT_EQ(context().csp.at("connect-src").size(), 86u);
  }
}

TEST(PluginSettings, AreFoundByPointerAndBadPointersFindNothing) {
  const std::string endpoint = context().service_origin + "/desktop/latest.json";
  struct Case {
    const char* pointer;
    velmo::Json expected;  // null: nothing found
  };
  // The empty pointer names the whole document, and other pointers must start with a slash. An
  // array index is plain digits without a leading zero, so "00", "+0" and "-" find nothing. A
  // tilde counts only as ~0 or ~1.
  const Case cases[] = {
      {"/updater/pubkey", ""},
      {"/updater/requireSignedVersion", true},
      {"/updater/endpoints", velmo::Json::array({endpoint})},
      {"/updater/endpoints/0", endpoint},
      {"/deep-link/desktop/schemes", velmo::Json::array({"velmomail"})},
      {"/deep-link/desktop/schemes/0", "velmomail"},
      {"", context().plugins},
      {"updater/pubkey", nullptr},
      {"/updater/endpoints/1", nullptr},
      {"/updater/endpoints/00", nullptr},
      {"/updater/endpoints/-", nullptr},
      {"/updater/endpoints/+0", nullptr},
      {"/updater/pubkey/0", nullptr},
      {"/updater/", nullptr},
      {"/updater~2", nullptr},
      {"/updater~", nullptr},
      {"/opener", nullptr},
      {"//", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const velmo::Json* found = context().plugin_setting(c.pointer);
    if (c.expected.is_null()) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, c.expected);
  }
  EXPECT_EQ(context().plugins.size(), 2u);
  EXPECT_EQ(context().plugins.at("updater").size(), 3u);
}

TEST(PluginSettings, PointerEscapesNameMembers) {
  Context custom;
  custom.plugins = {{"a/b", 1}, {"m~n", 2}, {"", 3}, {"list", {10, 11}}};
  EXPECT_EQ(*custom.plugin_setting("/a~1b"), 1);
  EXPECT_EQ(*custom.plugin_setting("/m~0n"), 2);
  EXPECT_EQ(*custom.plugin_setting("/"), 3);
  EXPECT_EQ(*custom.plugin_setting("/list/1"), 11);
  EXPECT_EQ(custom.plugin_setting("/a/b"), nullptr);
  // This index is 2^64, one more than 64 bits can hold. Arithmetic that wrapped would turn it into
  // 0 and find 10.
  EXPECT_EQ(custom.plugin_setting("/list/18446744073709551616"), nullptr);
}

TEST(Isolation, NamesArePerBuildAndTheChannelKeyIsPerStart) {
  const auto& isolation = context().isolation;
  EXPECT_EQ(isolation.scheme.size(), 46u);
  ASSERT_TRUE(isolation.scheme.starts_with("isolation-"));
  EXPECT_TRUE(std::regex_match(isolation.scheme.substr(10), kUuid)) << isolation.scheme;
  EXPECT_TRUE(std::regex_match(isolation.key, kUuid)) << isolation.key;
  EXPECT_NE(isolation.key, isolation.scheme.substr(10));

  const Context second = generated_context();
  EXPECT_EQ(second.isolation.scheme, isolation.scheme);
  EXPECT_EQ(second.isolation.key, isolation.key);
  // Both sizes are asserted first because std::equal below takes no end for the second key and
  // would read past a shorter one.
  ASSERT_EQ(isolation.channel_key.size(), 32u);
  ASSERT_EQ(second.isolation.channel_key.size(), 32u);
  EXPECT_FALSE(std::equal(isolation.channel_key.bytes().begin(), isolation.channel_key.bytes().end(),
                          second.isolation.channel_key.bytes().begin()));
}

TEST(Icon, IsTheBuiltInPictureAsRgba) {
  ASSERT_TRUE(context().icon.has_value());
  const auto& icon = *context().icon;
  EXPECT_EQ(icon.width, 256);
  EXPECT_EQ(icon.height, 256);
  ASSERT_EQ(icon.rgba.size(), 256u * 256u * 4u);
  // Rows are packed top to bottom with 4 bytes a pixel, alpha last: (128, 128) is byte (128 * 256
  // + 128) * 4 + 3 = 131587.
  const auto alpha = [&](int x, int y) { return icon.rgba[(std::size_t(y) * 256 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);        // the rounded corner is transparent
  EXPECT_EQ(alpha(128, 128), 255);  // the envelope is opaque
  // Channels in RGBA order: the green tile, the cream envelope.
  const auto rgb = [&](int x, int y) {
    const auto* p = &icon.rgba[(std::size_t(y) * 256 + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(rgb(20, 128), (std::array<int, 3>{0x2f, 0x5d, 0x50}));
  EXPECT_EQ(rgb(128, 128), (std::array<int, 3>{0xf6, 0xf3, 0xec}));
}

}  // namespace
