#pragma once

#include <cstddef>
#include <string_view>

namespace kelm::platform::system {

// The sequence that starts a non-empty text: a well-formed one and its
// length, or the length of its longest ill-formed start (at least 1), which a
// lossy conversion replaces with one U+FFFD.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view s) noexcept;

// Offset of the first byte that starts no well-formed UTF-8 sequence (no
// overlong forms, no surrogates, nothing above U+10FFFF); npos when the whole
// text is well-formed.
std::size_t first_invalid_utf8(std::string_view s) noexcept;

inline bool is_valid_utf8(std::string_view s) noexcept { return first_invalid_utf8(s) == std::string_view::npos; }

}  // namespace kelm::platform::system
