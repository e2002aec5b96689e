#include <algorithm>
#include <cmath>

#include "tray/tray.hpp"

namespace kelm::tray {
namespace {

// Distance from (x, y) to a rounded rectangle's edge, negative inside.
double rounded_box(double x, double y, double cx, double cy, double hw, double hh, double r) {
  double qx = std::abs(x - cx) - hw + r;
  double qy = std::abs(y - cy) - hh + r;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - r;
}

double coverage(double d) { return std::clamp(0.5 - d, 0.0, 1.0); }

}  // namespace

// Two overlapping sheets, the front one drawn as an outline, so the figure
// reads as "one copy on two devices" at menu-bar size.
std::vector<unsigned char> icon_rgba() {
  constexpr int n = 36;
  std::vector<unsigned char> px(n * n * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double fx = x + 0.5, fy = y + 0.5;
      double back = rounded_box(fx, fy, 13.5, 14.5, 8.5, 10.5, 3);
      double front_outer = rounded_box(fx, fy, 22.5, 21.5, 8.5, 10.5, 3);
      double front_inner = rounded_box(fx, fy, 22.5, 21.5, 5.5, 7.5, 1.5);
      double back_visible = std::max(back, -front_outer);  // back sheet minus the front's area
      double ring = std::max(front_outer, -front_inner);
      double a = std::max(coverage(back_visible + 1.5), coverage(ring));
      px[(y * n + x) * 4 + 3] = static_cast<unsigned char>(std::lround(a * 255));
    }
  }
  return px;
}

}  // namespace kelm::tray
