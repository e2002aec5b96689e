#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::platform::system {

using UuidBytes = std::array<std::uint8_t, 16>;

// A new random version 4 UUID, hyphenated lower case (36 characters).
std::string new_uuid();

// Accepts 32 hex digits, the hyphenated form, the hyphenated form in braces,
// or "urn:uuid:" and the hyphenated form; either case; version not examined.
std::optional<UuidBytes> parse_uuid(std::string_view text);

std::string format_uuid(const UuidBytes& bytes);

}  // namespace kelm::platform::system
