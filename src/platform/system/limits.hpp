#pragma once

#include <cstdint>

namespace kelm::platform::system {

// Raises the soft limit of open descriptors to the hard limit, so a copied
// selection of thousands of files is not refused for want of descriptors
// (the scan holds every file open). Returns the soft limit now in force, or
// 0 when it cannot be read.
std::uint64_t raise_open_file_limit() noexcept;

}  // namespace kelm::platform::system
