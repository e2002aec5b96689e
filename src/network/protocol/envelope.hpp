#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "version/version.hpp"
#include "network/protocol/body.hpp"

namespace kelm::network::protocol {

// The protocol number every envelope carries (also in discovery adverts).
inline constexpr std::uint8_t kProtocolVersion = version::kProtocolVersion;

// Receiver limits of the control messages.
inline constexpr std::size_t kMaxClipboardBytes = 32768;
inline constexpr std::size_t kMaxAppVersionBytes = 32;
inline constexpr std::uint64_t kMaxOfferFileCount = 100000;

// The wire name of the body's variant, e.g. "device.hello".
std::string_view type_string(const Body& body) noexcept;

// One control-channel message: four header members and the flattened body.
struct Envelope {
  std::uint8_t protocol = kProtocolVersion;
  std::string id;
  std::string source_device;
  std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
  Body body;

  // A fresh envelope from this device: protocol 2, a new lower-case UUID v4
  // id, the current time.
  static Envelope make(std::string source_device, Body body);
  // The same with the clock reading given; a time before the epoch gives 0.
  static Envelope make(std::string source_device, Body body, std::chrono::system_clock::time_point now);

  // Compact JSON: "protocol", "id", "source_device", "timestamp", "type",
  // then "payload" only for bodies with fields. The text is built in one
  // allocation, so the returned string is the only copy to wipe.
  std::string to_json() const;

  // Strict reading of a received text; every refusal is error 8.
  static error::Result<Envelope> from_json(std::string_view text);

  // The checks of a received envelope against the authenticated sender's
  // device id; every failure is error 8.
  error::Status validate(std::string_view expected_source) const;

  bool operator==(const Envelope&) const = default;
};

}  // namespace kelm::network::protocol
