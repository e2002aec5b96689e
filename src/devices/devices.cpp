#include "devices/devices.hpp"

#include "platform/json/write.hpp"

namespace kelm::devices {

namespace json = platform::json;

std::string_view json_name(DeviceState s) noexcept {
  switch (s) {
    case DeviceState::Discovered: return "discovered";
    case DeviceState::Pairing: return "pairing";
    case DeviceState::Trusted: return "trusted";
    case DeviceState::Connecting: return "connecting";
    case DeviceState::Connected: return "connected";
    case DeviceState::Offline: return "offline";
    case DeviceState::Blocked: return "blocked";
  }
  return "offline";
}

namespace {
void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    json::append_string(out, *s);
  } else {
    out += "null";
  }
}
}  // namespace

void write_json(std::string& out, const DeviceView& v) {
  out += '{';
  json::append_key(out, "id");
  json::append_string(out, v.id);
  out += ',';
  json::append_key(out, "name");
  json::append_string(out, v.name);
  out += ',';
  json::append_key(out, "state");
  json::append_string(out, json_name(v.state));
  out += ',';
  json::append_key(out, "trusted");
  json::append_bool(out, v.trusted);
  out += ',';
  json::append_key(out, "pairing_code");
  append_optional(out, v.pairing_code);
  out += ',';
  json::append_key(out, "approved");
  json::append_bool(out, v.approved);
  out += ',';
  json::append_key(out, "generation");
  append_optional(out, v.generation);
  out += '}';
}

}  // namespace kelm::devices
