#pragma once

// Hexadecimal digits as the wire formats, file URIs and UUIDs write them.
namespace kelm::platform::system {

// The value of one digit of either case; -1 for any other character.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) noexcept { return hex_value(c) >= 0; }

}  // namespace kelm::platform::system
