#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "network/address/address.hpp"
#include "discovery/interfaces/interfaces.hpp"
#include "error/error.hpp"

namespace kelm::discovery {

// A discovered peer, already validated: device id, name and where its
// sessions are accepted.
struct Candidate {
  std::string device_id;
  std::string device_name;
  network::address::SocketAddressV4 address;

  bool operator==(const Candidate&) const = default;
};

struct DiscoveryEvent {
  struct Found {
    Candidate candidate;
  };
  struct NetworkChanged {};
  struct Limited {};
  std::variant<Found, NetworkChanged, Limited> value;
};

// The two kinds of advertisement: a request every listener answers, and the
// answer (also the form every DNS-SD record takes).
inline constexpr std::string_view kDiscoverType = "DISCOVER";
inline constexpr std::string_view kDiscoverResponseType = "DISCOVER_RESPONSE";

// What a device says about itself, in a UDP datagram or a DNS-SD record.
struct Advertisement {
  std::string type;
  std::uint8_t protocol = 0;
  std::string device_id;
  std::string device_name;
  std::uint16_t port = 0;  // where the sender accepts sessions

  bool operator==(const Advertisement&) const = default;

  // The dial target of an advertisement seen at `source`, or error 8 when
  // the peer is not one to talk to: wrong protocol, this device itself, a
  // malformed id or name, or an address outside every local subnet. Pure.
  error::Result<Candidate> candidate(const interfaces::Ipv4& source,
                                     const std::vector<interfaces::LanInterface>& interfaces,
                                     std::string_view own_device_id) const;
};

}  // namespace kelm::discovery
