#pragma once

#include <algorithm>
#include <cmath>

// The signed-distance shapes the tray figure and the window icon are drawn
// with, so both draw the same figure.
namespace kelm::tray::shapes {

// Distance from (x, y) to a rounded rectangle's edge, negative inside.
inline double rounded_box(double x, double y, double cx, double cy, double hw, double hh, double r) {
  double qx = std::abs(x - cx) - hw + r;
  double qy = std::abs(y - cy) - hh + r;
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - r;
}

// Share of a pixel covered by a shape at signed distance d (in pixels).
inline double coverage(double d) { return std::clamp(0.5 - d, 0.0, 1.0); }

}  // namespace kelm::tray::shapes
