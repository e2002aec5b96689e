#pragma once

#include <cstdint>
#include <vector>

// The tray's template image (black, the figure in its alpha) made into what
// a panel can show when it does not draw template images itself.
namespace kelm::platform::shellfw {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// The figure in one colour: a host's own foreground colour.
std::vector<unsigned char> figure_in(const std::vector<unsigned char>& rgba, Rgb colour);

// For a panel whose colour is unknown: a light figure inside a dark rim,
// which reads on light and on dark panels alike.
std::vector<unsigned char> figure_on_any_panel(const std::vector<unsigned char>& rgba, int width, int height);

// RGBA rows to the ARGB32 words, in network byte order, of a
// StatusNotifierItem pixmap.
std::vector<unsigned char> argb_network_order(const std::vector<unsigned char>& rgba);

}  // namespace kelm::platform::shellfw
