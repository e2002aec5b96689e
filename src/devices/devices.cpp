/*
 * Turns a device view into the page's JSON object, with the state written as its lowercase wire
 * name.
 */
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
  // Reached only for a value outside the seven enumerators, which is then written as offline.
  return "offline";
}

void write_json(std::string& out, const DeviceView& v) {
  json::ObjectWriter w(out);
  w.string("id", v.id)
      .string("name", v.name)
      .string("state", json_name(v.state))
      .boolean("trusted", v.trusted)
      .optional_string("pairing_code", v.pairing_code)
      .boolean("approved", v.approved)
      .optional_string("generation", v.generation);
  // The object is finished only here, after the last key has been written.
  w.close();
}

}  // namespace kelm::devices
