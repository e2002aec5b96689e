#include "shell/languages.hpp"

namespace kelm::shell {

// Joined to the localisation module when it lands: until then the system's
// languages are not read and the menu keeps its English texts.
std::vector<std::string> system_languages() { return {"en"}; }

platform::shellfw::Status localize_app_menu(platform::shellfw::App&) { return std::nullopt; }

}  // namespace kelm::shell
