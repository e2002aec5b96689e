/*
 * Turns the Snapshot into one compact JSON object, field by field in declaration order, and orders
 * device lists by name for display.
 */
#include "application/snapshot.hpp"

#include <algorithm>

#include "platform/json/write.hpp"

namespace kelm::application {

namespace json = platform::json;

std::string Snapshot::serialize() const {
  std::string out;
  // A size guess so a typical snapshot fits without regrowing: 256 bytes of fixed fields plus
  // about 200 per device.
  out.reserve(256 + devices.size() * 200);
  json::ObjectWriter w(out);
  w.uint("revision", revision).string("phase", phase).string("platform", platform).string("local_name", local_name);
  // The two arrays are written by hand into the buffer that member() hands back, with a comma
  // before every element but the first.
  auto& addresses = w.member("local_addresses");
  addresses += '[';
  for (std::size_t i = 0; i < local_addresses.size(); ++i) {
    if (i) addresses += ',';
    json::append_string(addresses, local_addresses[i]);
  }
  addresses += ']';
  w.boolean("enabled", enabled);
  auto& list = w.member("devices");
  list += '[';
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i) list += ',';
    devices::write_json(list, devices[i]);
  }
  list += ']';
  w.optional_string("notice", notice)
      .uint("sent", sent)
      .uint("received", received)
      .optional_string("file_status", file_status)
      .raw("settings", database::write_settings(settings));
  w.close();
  return out;
}

// Stable, so devices with equal names keep their previous relative order.
void sort_devices(std::vector<devices::DeviceView>& list) {
  // std::string compares as unsigned bytes through char_traits<char>::compare
  // (memcmp), which is exactly UTF-8 byte order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
}

}  // namespace kelm::application
