/*
 * Converts IPv4 addresses and address:port pairs to and from text, accepting only strict dotted
 * decimal followed by a decimal port.
 */
#include "platform/ip/ip.hpp"

#include <charconv>

namespace kelm::platform::ip {

std::string to_string(const Ipv4& a) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(a[i]);
  }
  return out;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // Scanning stops at four digits, so an overlong octet like "1234" is seen and rejected below
    // instead of being split.
    const char* start = p;
    while (p != end && *p >= '0' && *p <= '9' && p - start < 4) ++p;
    if (p == start || p - start > 3) return std::nullopt;
    if (*start == '0' && p - start > 1) return std::nullopt;  // no leading zeros, as inet_pton
    unsigned value = 0;
    std::from_chars(start, p, value);
    // Three digits can still exceed a byte: "256" parses to 256 and is refused.
    if (value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
  }
  if (p != end) return std::nullopt;
  return out;
}

std::string SocketAddressV4::to_string() const { return ip::to_string(octets) + ":" + std::to_string(port); }

std::optional<SocketAddressV4> SocketAddressV4::parse(std::string_view text) {
  // The last colon splits off the port; any other colon then lands in the address text, which
  // parse_ipv4 rejects.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  if (!ip || port.empty()) return std::nullopt;
  SocketAddressV4 out;
  out.octets = *ip;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // from_chars reports a port above 65535, such as "70000", as out of range, which fails the
  // parse; leading zeros like "080" are accepted.
  if (ec != std::errc() || p != port.data() + port.size()) return std::nullopt;
  return out;
}

}  // namespace kelm::platform::ip
