/*
 * Turns the tray's template figure, which lives only in the alpha of RGBA pixels, into images a
 * panel can show: recoloured in one colour, drawn light inside a dark rim, or reordered into ARGB
 * bytes. Each function takes four bytes per pixel and returns a buffer of the same size. Only
 * figure_on_any_panel checks that size against width and height, and it returns an empty buffer
 * when they do not match.
 */
#include "platform/shellfw/tray_image.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::platform::shellfw {
namespace {

constexpr Rgb kLight{0xF4, 0xF4, 0xF4};
constexpr Rgb kDark{0x1C, 0x1C, 0x1C};
constexpr double kRim = 2.0;  // pixels of rim around the figure at 36 px

}  // namespace

std::vector<unsigned char> figure_in(const std::vector<unsigned char>& rgba, Rgb colour) {
  std::vector<unsigned char> out(rgba.size());
  // If the size is not a multiple of four, the trailing partial pixel is left as zeros.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = colour.r;
    out[i + 1] = colour.g;
    out[i + 2] = colour.b;
    out[i + 3] = rgba[i + 3];
  }
  return out;
}

std::vector<unsigned char> figure_on_any_panel(const std::vector<unsigned char>& rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return {};
  auto alpha = [&](int x, int y) { return rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3] / 255.0; };
  // With kRim at 2.0, reach is ceil(2.5) = 3, so each pixel looks at a 7 by 7 window clipped at
  // the image edges.
  const int reach = static_cast<int>(std::ceil(kRim + 0.5));
  std::vector<unsigned char> out(rgba.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The rim: the figure grown by kRim, with a soft outer edge.
      double rim = 0;
      for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
          int sx = x + dx, sy = y + dy;
          if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
          // The weight is 1 up to a distance of 1.5 and falls linearly to 0 at 2.5. A neighbour at
          // (2,1), about 2.24 away, counts about 0.26, which softens the rim's outer edge.
          double weight = std::clamp(kRim + 0.5 - std::hypot(dx, dy), 0.0, 1.0);
          rim = std::max(rim, alpha(sx, sy) * weight);
        }
      }
      double fig = alpha(x, y);
      // The figure is laid over the rim. An opaque figure pixel gives a = 1, and a transparent one
      // takes the rim's coverage.
      double a = fig + rim * (1 - fig);
      auto mix = [&](std::uint8_t light, std::uint8_t dark) {
        // A fully transparent pixel gets colour 0 instead of a division by zero.
        if (a <= 0) return 0.0;
        // Each colour is weighted by its layer's share of coverage, then divided by a to stay
        // straight alpha. For example, fig 0.5 and rim 1 give a = 1 and a colour halfway between
        // light and dark.
        return (light * fig + dark * rim * (1 - fig)) / a;
      };
      std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
      out[i] = static_cast<unsigned char>(std::lround(mix(kLight.r, kDark.r)));
      out[i + 1] = static_cast<unsigned char>(std::lround(mix(kLight.g, kDark.g)));
      out[i + 2] = static_cast<unsigned char>(std::lround(mix(kLight.b, kDark.b)));
      out[i + 3] = static_cast<unsigned char>(std::lround(a * 255));
    }
  }
  return out;
}

std::vector<unsigned char> argb_network_order(const std::vector<unsigned char>& rgba) {
  std::vector<unsigned char> out(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // Alpha moves to the first byte and RGB shifts one byte later, so each 32-bit word reads as
    // ARGB when taken big-endian.
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

}  // namespace kelm::platform::shellfw
