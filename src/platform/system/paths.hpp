#pragma once

#include <filesystem>
#include <optional>

namespace kelm::platform::system {

// $XDG_DATA_HOME/com.brackenmoor.kelm, else ~/.local/share/com.brackenmoor.kelm;
// nullopt when neither XDG_DATA_HOME nor HOME is set.
std::optional<std::filesystem::path> data_directory();

}  // namespace kelm::platform::system
