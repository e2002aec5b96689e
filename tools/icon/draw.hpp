#pragma once

#include <vector>

namespace kelm::tools::icon {

inline constexpr int kSize = 512;

// The application's icon, kSize × kSize, 8-bit RGBA with straight alpha,
// rows from the top.
std::vector<unsigned char> draw();

}  // namespace kelm::tools::icon
