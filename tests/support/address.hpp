#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelm::test {

// A test's dotted IPv4 literal as its four bytes; a malformed one is a broken
// test and throws.
inline std::array<std::uint8_t, 4> ip(std::string_view text) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1)
    throw std::invalid_argument("not a dotted IPv4 address: " + std::string(text));
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), &a.s_addr, 4);
  return out;
}

// A socket address for the system's calls, from a dotted literal and a port.
inline sockaddr_in sockaddr_v4(std::string_view text, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const auto octets = ip(text);
  std::memcpy(&a.sin_addr, octets.data(), 4);
  return a;
}

// The address of host `host` on the test networks: 10.77.0.<host>.
inline std::string host_address(int host) { return "10.77.0." + std::to_string(host); }

}  // namespace kelm::test
