#pragma once

#include <string>
#include <string_view>

#include "platform/system/recent_ids.hpp"

namespace kelm::network::protocol {

// The memory of envelope, clipboard-text and file-offer ids.
using RecentIds = platform::system::RecentIds;

// Lowercase hex SHA-256 of the text's UTF-8 bytes (64 characters).
std::string content_hash(std::string_view text);

}  // namespace kelm::network::protocol
