#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::devices {

// The states of one device record and the function of the runtime
// (src/application) that moves it. `Trusted` is part of the wire form but is
// never entered: a trusted device rests in `Offline` until it connects.
//
//   (no record) ─Runtime::discovery_event────────────▶ Discovered
//   (no record) ─Runtime::pairing (unknown device)───▶ Pairing
//   (no record) ─Runtime::add_trusted, at start-up ──▶ Offline    (blocked: Blocked)
//
//   Discovered ──Runtime::second (unseen 15 s)───────▶ Offline
//   Offline ─────Runtime::discovery_event (untrusted)▶ Discovered
//   Discovered │ Offline ─Runtime::connect───────────▶ Connecting
//   any but Blocked ─Runtime::pairing (a session)────▶ Pairing
//   any, current session ─Runtime::approved──────────▶ Connected
//   any ─Peer::close─────────────────────────────────▶ Offline    (Blocked stays)
//         Peer::close is called by: Runtime::ended (session or dial over),
//         Runtime::local_copy (fell behind), Runtime::disconnect,
//         Runtime::sync (off), Runtime::discovery_event (network changed),
//         Runtime::block_or_forget, Runtime::pairing (the losing one of
//         two crossed dials) and the runtime stopping (Runtime::stop)
//   any ─Runtime::block_or_forget (forget)───────────▶ Discovered (seen < 15 s) or Offline
//   trusted ─Runtime::block_or_forget (block)────────▶ Blocked
//   untrusted, not Pairing/Connected ─Runtime::second (unseen 60 s)─▶ (record removed)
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
