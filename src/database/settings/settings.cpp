/*
 * Converts Settings to and from the JSON kept in the settings table. Writing always produces an
 * object with the four flags in kKeys order. Reading accepts such an object with its keys in any
 * order, or an array of four booleans in kKeys order. kKeys and flag() share one index, so
 * kKeys[i] names the field that flag(s, i) returns. read_settings reports the first problem as
 * text, and read_stored_settings turns any parse or read failure into an empty optional.
 */
#include "database/settings/settings.hpp"

#include <array>

#include "platform/json/describe.hpp"
#include "platform/json/write.hpp"

namespace kelm::database {
namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, 4> kKeys = {"start_with_windows", "keep_in_tray", "reconnect", "notifications"};

// Any index above 2 returns notifications; callers pass only indices inside the range of kKeys.
bool& flag(Settings& s, std::size_t index) {
  switch (index) {
    case 0: return s.start_with_windows;
    case 1: return s.keep_in_tray;
    case 2: return s.reconnect;
    default: return s.notifications;
  }
}

std::variant<Settings, std::string> read_object(const json::Value::Object& members) {
  Settings s;
  json::FieldSet fields(kKeys);
  for (const auto& [key, value] : members) {
    auto index = fields.take(key);
    if (auto* f = std::get_if<json::Failure>(&index)) return std::move(f->description);
    auto b = json::read_bool(value);
    if (!b) return std::move(b).take_failure();
    flag(s, std::get<std::size_t>(index)) = b.value();
  }
  // Every flag must be present, because a missing key is an error rather than taking a default.
  if (auto missing = fields.missing()) return std::move(missing->description);
  return s;
}

std::variant<Settings, std::string> read_array(const json::Value::Array& elements) {
  Settings s;
  // Elements are checked in order, so a wrong element before the fourth is
  // named before a wrong length.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    // A short array fails at the first missing position; for example, three booleans fail at i ==
    // 3, reporting length 3.
    if (i == elements.size()) return json::invalid_length(i, "struct Settings with 4 elements");
    auto b = json::read_bool(elements[i]);
    if (!b) return std::move(b).take_failure();
    flag(s, i) = b.value();
  }
  // An array of five or more elements fails only after its first four elements have read as
  // booleans.
  if (elements.size() > kKeys.size()) {
    return json::invalid_length(elements.size(), json::elements_in_sequence(kKeys.size()));
  }
  return s;
}

}  // namespace

std::string write_settings(const Settings& s) {
  // Listed in kKeys order, so values[i] is written under kKeys[i].
  const std::array<bool, 4> values = {s.start_with_windows, s.keep_in_tray, s.reconnect, s.notifications};
  std::string out = "{";
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (i > 0) out += ',';
    json::append_key(out, kKeys[i]);
    json::append_bool(out, values[i]);
  }
  out += '}';
  return out;
}

std::optional<Settings> read_stored_settings(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto read = read_settings(*value);
  if (auto* s = std::get_if<Settings>(&read)) return *s;
  return std::nullopt;
}

std::variant<Settings, std::string> read_settings(const json::Value& value) {
  if (const auto* members = value.if_object()) return read_object(*members);
  if (const auto* elements = value.if_array()) return read_array(*elements);
  // Any other JSON value, such as a bare boolean or a string, is reported as a type error.
  return json::invalid_type(value, "struct Settings");
}

}  // namespace kelm::database
