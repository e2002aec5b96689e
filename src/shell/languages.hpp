#pragma once

#include <string>
#include <vector>

#include "platform/shellfw/shellfw.hpp"

// What the shell takes from the localisation module: the system's language
// tags and the translated default application menu.
namespace kelm::shell {

std::vector<std::string> system_languages();
platform::shellfw::Status localize_app_menu(platform::shellfw::App& app);

}  // namespace kelm::shell
