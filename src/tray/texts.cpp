#include "tray/tray.hpp"

namespace kelm::tray {

// The one place the tray's English texts are turned into the interface
// language.
std::string text(std::string_view english) { return std::string(english); }

}  // namespace kelm::tray
