/*
 * Makes random version 4 UUIDs and converts between 16 bytes and text. parse_uuid chooses a form
 * by length and prefix and strips any braces or urn prefix. Hyphenated text goes to
 * parse_hyphenated, which checks the four dash positions and passes the remaining 32 digits to
 * parse_plain.
 */
#include "platform/system/uuid.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/system/hex.hpp"

#include <stdexcept>

namespace kelm::platform::system {
namespace {

std::optional<UuidBytes> parse_plain(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  UuidBytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<UuidBytes> parse_hyphenated(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::string plain;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // A dash anywhere other than offsets 8, 13, 18 and 23, or anything but a dash at those
    // offsets, rejects the text.
    if (dash_place != (s[i] == '-')) return std::nullopt;
    if (!dash_place) plain.push_back(s[i]);
  }
  return parse_plain(plain);
}

}  // namespace

std::string new_uuid() {
  UuidBytes b{};
  if (!crypto::random_bytes(b)) throw std::runtime_error("secure random source failed");
  // Byte 6's high nibble is forced to 4 (the version) and byte 8's top two bits to binary 10; e.g.
  // 0xFF becomes 0x4F and 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return format_uuid(b);
}

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  if (text.size() == 32) return parse_plain(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") return parse_hyphenated(text.substr(9));
  return std::nullopt;
}

std::string format_uuid(const UuidBytes& b) {
  std::string h = crypto::hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace kelm::platform::system
