#include <gtest/gtest.h>

#include "platform/shellfw/tray_image.hpp"

namespace kelm::platform::shellfw {
namespace {

constexpr int kSize = 20;

// A template image: black, a solid 8 x 8 square in the middle.
std::vector<unsigned char> square() {
  std::vector<unsigned char> px(kSize * kSize * 4, 0);
  for (int y = 6; y < 14; ++y)
    for (int x = 6; x < 14; ++x) px[(y * kSize + x) * 4 + 3] = 255;
  return px;
}

// The grey level a pixel shows over a panel of the given grey.
double over(const std::vector<unsigned char>& px, int x, int y, double panel) {
  const unsigned char* p = &px[(y * kSize + x) * 4];
  double a = p[3] / 255.0;
  return p[0] * a + panel * (1 - a);
}

TEST(TrayImage, TheFigureReadsOnLightAndDarkPanels) {
  auto px = figure_on_any_panel(square(), kSize, kSize);
  ASSERT_EQ(px.size(), square().size());
  // Inside: light and opaque. Just outside: a dark rim. Far away: nothing.
  EXPECT_EQ(px[(10 * kSize + 10) * 4 + 3], 255);
  EXPECT_GE(px[(10 * kSize + 10) * 4], 0xE0);
  EXPECT_EQ(px[(10 * kSize + 5) * 4 + 3], 255);
  EXPECT_LE(px[(10 * kSize + 5) * 4], 0x40);
  EXPECT_EQ(px[(1 * kSize + 1) * 4 + 3], 0);
  // On either panel some part of the icon stands out from the panel by
  // most of the grey scale: the rim on a light one, the figure on a dark one.
  for (double panel : {0.0, 32.0, 128.0, 224.0, 255.0}) {
    double most = 0;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) most = std::max(most, std::abs(over(px, x, y, panel) - panel));
    EXPECT_GE(most, 100) << "panel grey " << panel;
  }
}

TEST(TrayImage, ColoursAndByteOrder) {
  struct Case {
    std::vector<unsigned char> in, out;
  };
  // figure_in keeps the alpha and sets the colour.
  EXPECT_EQ(figure_in({0, 0, 0, 7, 0, 0, 0, 255}, Rgb{10, 20, 30}),
            (std::vector<unsigned char>{10, 20, 30, 7, 10, 20, 30, 255}));
  // A StatusNotifierItem pixmap is ARGB, big-endian.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, {4, 1, 2, 3}},
      {{0xFF, 0, 0x80, 0x10, 9, 8, 7, 6}, {0x10, 0xFF, 0, 0x80, 6, 9, 8, 7}},
      {{}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(argb_network_order(c.in), c.out);
  // A buffer that does not match its size gives no image.
  EXPECT_TRUE(figure_on_any_panel(std::vector<unsigned char>(12, 0), 2, 2).empty());
  EXPECT_TRUE(figure_on_any_panel({}, 0, 0).empty());
}

}  // namespace
}  // namespace kelm::platform::shellfw
