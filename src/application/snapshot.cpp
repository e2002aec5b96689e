#include "application/snapshot.hpp"

#include <algorithm>

#include "platform/json/write.hpp"

namespace kelm::application {

namespace json = platform::json;

std::string Snapshot::serialize() const {
  std::string out;
  out.reserve(256 + devices.size() * 200);
  out += '{';
  json::append_key(out, "revision");
  json::append_uint(out, revision);
  out += ',';
  json::append_key(out, "phase");
  json::append_string(out, phase);
  out += ',';
  json::append_key(out, "platform");
  json::append_string(out, platform);
  out += ',';
  json::append_key(out, "local_name");
  json::append_string(out, local_name);
  out += ',';
  json::append_key(out, "local_addresses");
  out += '[';
  for (std::size_t i = 0; i < local_addresses.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, local_addresses[i]);
  }
  out += "],";
  json::append_key(out, "enabled");
  json::append_bool(out, enabled);
  out += ',';
  json::append_key(out, "devices");
  out += '[';
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i) out += ',';
    devices::write_json(out, devices[i]);
  }
  out += "],";
  json::append_key(out, "notice");
  if (notice) json::append_string(out, *notice); else out += "null";
  out += ',';
  json::append_key(out, "sent");
  json::append_uint(out, sent);
  out += ',';
  json::append_key(out, "received");
  json::append_uint(out, received);
  out += ',';
  json::append_key(out, "file_status");
  if (file_status) json::append_string(out, *file_status); else out += "null";
  out += ',';
  json::append_key(out, "settings");
  out += database::write_settings(settings);
  out += '}';
  return out;
}

void sort_devices(std::vector<devices::DeviceView>& list) {
  // std::string compares as unsigned bytes through char_traits<char>::compare
  // (memcmp), which is exactly UTF-8 byte order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
}

}  // namespace kelm::application
