#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::devices {

enum class DeviceState : std::uint8_t {
  Discovered = 0,
  Pairing = 1,
  Trusted = 2,
  Connecting = 3,
  Connected = 4,
  Offline = 5,
  Blocked = 6,
};

std::string_view json_name(DeviceState s) noexcept;

// One device as the page shows it.
struct DeviceView {
  std::string id;
  std::string name;
  DeviceState state = DeviceState::Discovered;
  bool trusted = false;
  std::optional<std::string> pairing_code;
  bool approved = false;
  std::optional<std::string> generation;

  bool operator==(const DeviceView&) const = default;
};

// Compact JSON, keys in declaration order, absent texts as null.
void write_json(std::string& out, const DeviceView& v);

}  // namespace kelm::devices
