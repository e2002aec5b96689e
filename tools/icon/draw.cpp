#include "draw.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "tray/shapes.hpp"

namespace kelm::tools::icon {
namespace {

using tray::shapes::coverage;
using tray::shapes::rounded_box;

struct Colour {
  double r, g, b;
};

Colour mix(Colour a, Colour b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

}  // namespace

// The tray's figure (two overlapping sheets, the front one an outline: one
// copy on two devices) in white on a rounded tile. The tile leaves a clear
// margin, so docks and task bars that add their own shadow have room for it.
std::vector<unsigned char> draw() {
  constexpr double n = kSize;
  constexpr double margin = 40;  // of 512: fully transparent all round
  constexpr double tile_half = n / 2 - margin;
  constexpr double tile_radius = 96;
  // The figure is laid out on the tray's 36-unit grid, then scaled to fill
  // the tile's middle: one unit is `u` pixels, the grid's centre the tile's.
  constexpr double u = 11.0;
  auto gx = [&](double units) { return n / 2 + (units - 18.0) * u; };
  const Colour top{0.13, 0.55, 0.62}, bottom{0.09, 0.36, 0.50};

  std::vector<unsigned char> px(static_cast<std::size_t>(kSize) * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double fx = x + 0.5, fy = y + 0.5;
      const double tile = coverage(rounded_box(fx, fy, n / 2, n / 2, tile_half, tile_half, tile_radius));
      if (tile <= 0) continue;

      const double back = rounded_box(fx, fy, gx(13.5), gx(14.5), 8.5 * u, 10.5 * u, 3 * u);
      const double front_outer = rounded_box(fx, fy, gx(22.5), gx(21.5), 8.5 * u, 10.5 * u, 3 * u);
      const double front_inner = rounded_box(fx, fy, gx(22.5), gx(21.5), 5.5 * u, 7.5 * u, 1.5 * u);
      const double back_visible = std::max(back, -(front_outer + 1.5 * u));  // a gap where the sheets meet
      const double ring = std::max(front_outer, -front_inner);
      const double figure = std::max(coverage(back_visible), coverage(ring));

      const Colour ground = mix(top, bottom, fy / n);
      const Colour c = mix(ground, {1, 1, 1}, figure);
      const std::size_t at = (static_cast<std::size_t>(y) * kSize + x) * 4;
      px[at + 0] = static_cast<unsigned char>(std::lround(c.r * 255));
      px[at + 1] = static_cast<unsigned char>(std::lround(c.g * 255));
      px[at + 2] = static_cast<unsigned char>(std::lround(c.b * 255));
      px[at + 3] = static_cast<unsigned char>(std::lround(tile * 255));
    }
  }
  return px;
}

}  // namespace kelm::tools::icon
