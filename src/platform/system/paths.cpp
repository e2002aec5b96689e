/*
 * Finds the per-user data directory from the environment; it does not create it.
 */
#include "platform/system/paths.hpp"

#include <cstdlib>

namespace kelm::platform::system {

std::optional<std::filesystem::path> data_directory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored and falls through to HOME. An empty HOME gives nullopt.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "com.brackenmoor.kelm";
  const char* home = std::getenv("HOME");
  if (!home || !home[0]) return std::nullopt;
  return std::filesystem::path(home) / ".local/share/com.brackenmoor.kelm";
}

}  // namespace kelm::platform::system
