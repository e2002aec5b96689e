#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "assets/icon.hpp"

namespace kelm::assets {
namespace {

constexpr int kSide = kWindowIconSize;

unsigned alpha_at(std::span<const unsigned char> px, int x, int y) { return px[(y * kSide + x) * 4 + 3]; }

TEST(WindowIcon, IsA512PixelRgbaImageWithAClearMargin) {
  auto px = window_icon_rgba();
  ASSERT_EQ(kSide, 512);
  ASSERT_EQ(px.size(), 1048576u);
  // Every pixel of the outer 32-pixel band is fully transparent.
  constexpr int band = 32;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      if (x < band || y < band || x >= kSide - band || y >= kSide - band) {
        ASSERT_EQ(alpha_at(px, x, y), 0u) << x << "," << y;
      }
  // Inside it there is an opaque figure in more than one colour.
  EXPECT_EQ(alpha_at(px, kSide / 2, kSide / 2), 255u);
  EXPECT_EQ(alpha_at(px, 64, kSide / 2), 255u);
  EXPECT_NE(std::memcmp(&px[(256 * kSide + 64) * 4], &px[(200 * kSide + 200) * 4], 3), 0);
}

// The bundle's icons/icon.png is the same picture as the one compiled in,
// so the file in the repository cannot fall behind the drawing.
TEST(WindowIcon, TheBundlesPngHoldsTheSamePixels) {
  GError* err = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file((std::string(KELM_SOURCE_DIR) + "/icons/icon.png").c_str(), &err);
  ASSERT_TRUE(png) << (err ? err->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(png), kSide);
  EXPECT_EQ(gdk_pixbuf_get_height(png), kSide);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(png));
  EXPECT_EQ(gdk_pixbuf_get_n_channels(png), 4);
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(png), 8);
  auto px = window_icon_rgba();
  const int stride = gdk_pixbuf_get_rowstride(png);
  const guchar* rows = gdk_pixbuf_read_pixels(png);
  int differing_rows = 0;
  for (int y = 0; y < kSide; ++y)
    if (std::memcmp(rows + y * stride, px.data() + y * kSide * 4, kSide * 4) != 0) ++differing_rows;
  EXPECT_EQ(differing_rows, 0) << "regenerate it: kelm-icon --png icons/icon.png";
  g_object_unref(png);
}

}  // namespace
}  // namespace kelm::assets
