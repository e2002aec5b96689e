#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kelm::startup {

inline constexpr std::string_view kIdentifier = "com.brackenmoor.kelm";

// Turns launch at login on (writes the autostart entry naming this program)
// or off (removes it; a missing entry is fine). Error 5 when HOME is unset or
// the program's path is unknown, error 4 for every other file failure.
error::Status set(bool enabled);

// The macOS launch agent property list for a program path.
std::string plist_contents(std::string_view program_path);
// The XDG autostart entry for a program path; nullopt when the path cannot be
// written into one (a line break in it).
std::optional<std::string> desktop_entry_contents(std::string_view program_path);

// Where the autostart entry lives: $XDG_CONFIG_HOME/autostart, else
// $HOME/.config/autostart. nullopt when HOME is unset.
std::optional<std::filesystem::path> autostart_folder();

}  // namespace kelm::startup
