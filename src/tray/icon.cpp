#include <algorithm>
#include <cmath>

#include "tray/shapes.hpp"
#include "tray/tray.hpp"

namespace kelm::tray {
namespace {

using shapes::coverage;
using shapes::rounded_box;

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

// The same figure as vector paths in one flat colour: hosts that draw
// symbolic icons fill every path with the panel's foreground, so it has no
// masks, only even-odd fills. The back sheet is the one above shrunk by its
// 1.5 px soft edge, less the front sheet grown by 1.5 px.
std::string icon_symbolic_svg() {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="36" height="36" viewBox="0 0 36 36">)"
         R"(<path fill="#bebebe" d="M8 5.5H19A1.5 1.5 0 0 1 20.5 7V9.5H17A4.5 4.5 0 0 0 12.5 14V23.5H8)"
         R"(A1.5 1.5 0 0 1 6.5 22V7A1.5 1.5 0 0 1 8 5.5Z"/>)"
         R"(<path fill="#bebebe" fill-rule="evenodd" d="M17 11H28A3 3 0 0 1 31 14V29A3 3 0 0 1 28 32H17)"
         R"(A3 3 0 0 1 14 29V14A3 3 0 0 1 17 11ZM18.5 14H26.5A1.5 1.5 0 0 1 28 15.5V27.5A1.5 1.5 0 0 1 26.5 29)"
         R"(H18.5A1.5 1.5 0 0 1 17 27.5V15.5A1.5 1.5 0 0 1 18.5 14Z"/></svg>)"
         "\n";
}

}  // namespace kelm::tray
