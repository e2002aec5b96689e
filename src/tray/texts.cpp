#include "i18n/i18n.hpp"
#include "tray/tray.hpp"

namespace kelm::tray {

// The one place the tray's English texts are turned into the interface
// language; the tray compares and remembers the English ones.
std::string text(std::string_view english) { return i18n::text(english); }

}  // namespace kelm::tray
