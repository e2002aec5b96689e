#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "platform/json/json.hpp"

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

// Reads an already parsed value (the stored text, or the payload of the
// page's "settings" action). Accepts an object holding each of the four keys
// exactly once, in any order, with boolean values, or an array of exactly
// four booleans in key order. Otherwise gives the description of the first
// failure, e.g. "missing field `notifications`".
std::variant<Settings, std::string> read_settings(const platform::json::Value& value);

}  // namespace kelm::database
