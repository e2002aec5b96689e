/*
 * Classifies the UTF-8 sequence at the start of a text by its lead byte and then checks its
 * continuation bytes; first_invalid_utf8 walks a text sequence by sequence and stops at the first
 * ill-formed one.
 */
#include "platform/system/utf8.hpp"

namespace kelm::platform::system {

Utf8Sequence utf8_sequence_at(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // s must not be empty: the first byte is read unchecked.
  const unsigned char c = p[0];
  if (c < 0x80) return {1, true};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // Four lead bytes narrow the second byte's range: E0 and F0 to exclude overlong forms, ED to
    // exclude surrogates, F4 to stay at or below U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t ok = 1;
  for (std::size_t k = 1; k < len; ++k) {
    // Stops at the first out-of-range byte or at the end of s, so ok is the longest well-formed
    // prefix; e.g. E2 82 followed by 'A' gives {2, false}.
    if (k >= n || p[k] < (k == 1 ? lo : 0x80) || p[k] > (k == 1 ? hi : 0xBF)) break;
    ++ok;
  }
  return {ok, ok == len};
}

std::size_t first_invalid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto seq = utf8_sequence_at(s.substr(i));
    if (!seq.valid) return i;
    i += seq.length;
  }
  return std::string_view::npos;
}

}  // namespace kelm::platform::system
