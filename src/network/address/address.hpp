#pragma once

// IPv4 addresses as the system speaks them, and the one rule of which
// addresses a device talks to: a private address inside the subnet of one of
// its eligible interfaces, never that interface's own address. Discovery,
// the store, the sessions and the runtime all judge addresses here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::network::address {

// The TCP port of the control channel; a device listens on it.
inline constexpr std::uint16_t kControlPort = 38421;

// An IPv4 address or netmask, four bytes in network byte order.
using Ipv4 = std::array<std::uint8_t, 4>;

// The address read as an unsigned number in network byte order
// (10.0.0.9 -> 0x0A000009), the order every list of addresses is sorted in.
constexpr std::uint32_t to_uint(const Ipv4& a) noexcept {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | std::uint32_t{a[3]};
}
constexpr Ipv4 from_uint(std::uint32_t v) noexcept {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Dotted decimal text ("192.168.1.20").
std::string to_string(const Ipv4& a);
// Strict dotted decimal: four decimal octets 0-255 without leading zeros (as
// inet_pton), no leading or trailing text.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// 10/8, 172.16/12 or 192.168/16.
constexpr bool is_private(const Ipv4& a) noexcept {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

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

// An IPv4 address with a port.
struct SocketAddressV4 {
  Ipv4 octets{};
  std::uint16_t port = 0;

  bool is_private() const noexcept { return address::is_private(octets); }
  // Dotted decimal, colon, decimal port: "192.168.1.20:38421".
  std::string to_string() const;
  // The reverse of to_string (no leading zeros in an octet); nullopt otherwise.
  static std::optional<SocketAddressV4> parse(std::string_view text);

  bool operator==(const SocketAddressV4&) const = default;
};

}  // namespace kelm::network::address
