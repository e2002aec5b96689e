#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/settings/settings.hpp"
#include "devices/devices.hpp"
#include "version/version.hpp"

namespace kelm::application {

// Everything the page renders. Equality covers every field, revision included.
struct Snapshot {
  std::uint64_t revision = 0;
  std::string phase = "starting";
  std::string platform{version::kPlatformTag};
  std::string local_name = "This device";
  std::vector<std::string> local_addresses;
  bool enabled = false;
  std::vector<devices::DeviceView> devices;
  std::optional<std::string> notice;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::optional<std::string> file_status;
  database::Settings settings;

  bool operator==(const Snapshot&) const = default;

  // Compact JSON in declaration order, written straight into the buffer.
  std::string serialize() const;
};

// Sorts by name as UTF-8 bytes, stable, case-sensitive.
void sort_devices(std::vector<devices::DeviceView>& list);

}  // namespace kelm::application
