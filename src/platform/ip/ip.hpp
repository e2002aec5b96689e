#pragma once

// IPv4 addresses and socket addresses as the system speaks them: the one
// address type of every module, from the mDNS engine to the store.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::platform::ip {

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

// An IPv4 address with a port.
struct SocketAddressV4 {
  Ipv4 octets{};
  std::uint16_t port = 0;

  bool is_private() const noexcept { return ip::is_private(octets); }
  // Dotted decimal, colon, decimal port: "192.168.1.20:38421".
  std::string to_string() const;
  // The reverse of to_string (no leading zeros in an octet); nullopt otherwise.
  static std::optional<SocketAddressV4> parse(std::string_view text);

  bool operator==(const SocketAddressV4&) const = default;
};

}  // namespace kelm::platform::ip
