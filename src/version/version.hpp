#pragma once

#include <cstdint>
#include <string_view>

// Values every part of the system and every peer must agree on.
namespace kelm::version {

// The application version: configuration, hello message, DNS-SD record, update check.
inline constexpr std::string_view kAppVersion = "0.2.3";
// The protocol number of envelopes, discovery datagrams and the DNS-SD record.
inline constexpr std::uint8_t kProtocolVersion = 2;
// The platform tag peers and the page read; the page picks its wording by it.
inline constexpr std::string_view kPlatformTag = "macos";

}  // namespace kelm::version
