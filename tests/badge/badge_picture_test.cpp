/*
 * Checks how a count becomes badge text and how that text is drawn. Each drawn picture is held
 * against a PNG that is read back into the same packed RGBA bytes, then a few pixels are probed by
 * coordinate. A picture is 32 by 32 pixels of four bytes, 4096 in all, so pixel (x, y) starts at
 * (y * 32 + x) * 4.
 */
#include "badge/badge_picture.hpp"  // first: proves the header stands alone

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(BadgeText, OneDigitUpToNineThenNinePlus) {
  EXPECT_EQ(velmo::badge::badge_text(0), "");
  EXPECT_EQ(velmo::badge::badge_text(7), "7");
  EXPECT_EQ(velmo::badge::badge_text(10), "9+");
  EXPECT_EQ(velmo::badge::badge_text(4294967295u), "9+");
}

// Returns no bytes when the file cannot be read or is not four-channel with alpha, so the
// comparison with 4096 drawn bytes fails.
std::vector<std::uint8_t> stored_picture(const char* name) {
  const std::string path = std::string(VELMO_SOURCE_DIR) + "/tests/badge/testdata/" + name;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pixbuf == nullptr) {
    ADD_FAILURE() << "cannot read " << name << ": " << error->message;
    g_error_free(error);
    return {};
  }
  std::vector<std::uint8_t> rgba;
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  if (gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4) {
    const auto* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    // Rows may be padded past width * 4 bytes, so each is copied by itself and the padding left
    // out.
    for (int y = 0; y < height; ++y) rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + width * 4);
  }
  g_object_unref(pixbuf);
  return rgba;
}

TEST(DrawBadge, MatchesTheStoredPictures) {
  for (const char* text : {"7", "9+"}) {
    SCOPED_TRACE(text);
    const auto drawn = velmo::badge::draw_badge(text);
    ASSERT_EQ(drawn.size(), 4096u);
    // For "7", text[1] is the terminating zero, so the index is in range for both texts.
    const std::string name = std::string("badge-") + (text[1] == '+' ? "9plus" : text) + ".png";
    EXPECT_TRUE(drawn == stored_picture(name.c_str()));

    auto alpha = [&](int x, int y) { return drawn[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(15, 15), 255);
    EXPECT_EQ(alpha(0, 15), 125);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(drawn[i], 0) << "the corner stays empty";
  }
  // A single digit is 15 by 21 at column 8, row 5: its "7" has the top bar across rows 5 to 7.
  const auto seven = velmo::badge::draw_badge("7");
  auto white = [&](int x, int y) { return std::memcmp(&seven[(y * 32 + x) * 4], "\xff\xff\xff\xff", 4) == 0; };
  EXPECT_TRUE(white(8, 5) && white(22, 7));
  EXPECT_FALSE(white(7, 5) || white(23, 5) || white(8, 4));
}

}  // namespace
