#pragma once

// The one rule of which addresses a device talks to: a private address
// inside the subnet of one of its eligible interfaces, never that
// interface's own address. Discovery, the sessions and the runtime all judge
// addresses here; the address types themselves are platform::ip's.

#include <cstdint>
#include <vector>

#include "platform/ip/ip.hpp"

namespace kelm::network::address {

// The TCP port of the control channel; a device listens on it.
inline constexpr std::uint16_t kControlPort = 38421;

using platform::ip::from_uint;
using platform::ip::Ipv4;
using platform::ip::is_private;
using platform::ip::parse_ipv4;
using platform::ip::SocketAddressV4;
using platform::ip::to_string;
using platform::ip::to_uint;

// One local address with its subnet mask.
struct Subnet {
  Ipv4 address{};
  Ipv4 netmask{};

  bool operator==(const Subnet&) const = default;

  // (address XOR other) AND netmask is zero.
  constexpr bool same_subnet(const Ipv4& other) const noexcept {
    return ((to_uint(address) ^ to_uint(other)) & to_uint(netmask)) == 0;
  }
  // address OR NOT netmask.
  constexpr Ipv4 broadcast() const noexcept { return from_uint(to_uint(address) | ~to_uint(netmask)); }
};

// A peer's address worth talking to: private, and inside the subnet of some
// interface of `local` without being that interface's own address. The first
// matching interface, in list order, or null.
const Subnet* local_subnet_of(const Ipv4& peer, const std::vector<Subnet>& local) noexcept;

}  // namespace kelm::network::address
