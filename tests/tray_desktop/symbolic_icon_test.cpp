/*
 * Renders the symbolic SVG through a gdk-pixbuf loader at 36 by 36 pixels and compares its alpha
 * channel, pixel by pixel, with the RGBA template figure.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <gtest/gtest.h>

#include "tray/tray.hpp"

namespace kelm::tray {
namespace {

// The symbolic SVG, as an icon host renders it, is the template figure: the
// two are written separately, and a panel shows one or the other.
TEST(TraySymbolicIcon, DrawsTheTemplateFigure) {
  const std::string svg = icon_symbolic_svg();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  ASSERT_TRUE(loader) << "no SVG loader for gdk-pixbuf";
  // Set before any bytes are written, so the SVG is drawn at the figure's size.
  gdk_pixbuf_loader_set_size(loader, 36, 36);
  GError* err = nullptr;
  bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &err) &&
                 gdk_pixbuf_loader_close(loader, &err);
  ASSERT_TRUE(written) << (err ? err->message : "");
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_TRUE(pix);
  ASSERT_EQ(gdk_pixbuf_get_width(pix), 36);
  ASSERT_EQ(gdk_pixbuf_get_height(pix), 36);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pix));
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* rendered = gdk_pixbuf_read_pixels(pix);
  const auto figure = icon_rgba();

  double difference = 0;
  int both = 0, either = 0;
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 36; ++x) {
      // Alpha is byte 3 of each RGBA pixel; rendered rows step by the rowstride, which may include
      // padding, while the figure is packed at 36 × 4 bytes.
      int a = rendered[y * stride + x * 4 + 3], b = figure[(y * 36 + x) * 4 + 3];
      difference += std::abs(a - b) / 255.0;
      both += a > 127 && b > 127;
      either += a > 127 || b > 127;
    }
  }
  EXPECT_LT(difference / (36 * 36), 0.01);
  // Shared opaque pixels over all opaque pixels, counting alpha above 127 as opaque.
  EXPECT_GT(static_cast<double>(both) / either, 0.94);
  g_object_unref(loader);
}

}  // namespace
}  // namespace kelm::tray
