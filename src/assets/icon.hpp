#pragma once

#include <span>

// The application's icon, drawn by tools/icon when the program is built:
// the icon of every window that sets none, and of the About box.
namespace kelm::assets {

inline constexpr int kWindowIconSize = 512;

// kWindowIconSize² pixels, 8-bit RGBA with straight alpha, rows from the
// top; the outer margin is fully transparent.
std::span<const unsigned char> window_icon_rgba();

}  // namespace kelm::assets
