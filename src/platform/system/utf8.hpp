#pragma once

#include <cstddef>
#include <string_view>

namespace kelm::platform::system {

// Offset of the first byte that starts no well-formed UTF-8 sequence (no
// overlong forms, no surrogates, nothing above U+10FFFF); npos when the whole
// text is well-formed.
std::size_t first_invalid_utf8(std::string_view s) noexcept;

inline bool is_valid_utf8(std::string_view s) noexcept { return first_invalid_utf8(s) == std::string_view::npos; }

}  // namespace kelm::platform::system
