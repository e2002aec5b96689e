#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace kelm::database {

// The desktop preferences, always read and written whole.
struct Settings {
  bool start_with_windows = false;
  bool keep_in_tray = true;
  bool reconnect = true;
  bool notifications = true;

  bool operator==(const Settings&) const = default;
};

// Compact JSON, keys in declaration order.
std::string write_settings(const Settings& s);

// Reads the stored text: the whole text must be one settings value, with
// nothing but white space after it. Any failure gives nullopt.
std::optional<Settings> read_stored_settings(std::string_view text);

}  // namespace kelm::database
