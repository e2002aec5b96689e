#pragma once

#include <cstddef>
#include <string_view>

// The shape of the table that tools/assets generates from the page build.
namespace kelm::assets::detail {

struct Entry {
  std::string_view key;             // absolute path, e.g. "/index.html"
  const unsigned char* compressed;  // one complete Brotli stream
  std::size_t compressed_size;
  std::size_t decoded_size;
};

// Sorted by key.
extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace kelm::assets::detail
