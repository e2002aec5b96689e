#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// The description of one copied selection: what the offering device sends
// first on the file channel and what the receiving device checks before it
// stages anything.
namespace kelm::files::manifest {

// Limits both sides hold a selection to.
inline constexpr std::size_t kMaxEntries = 100000;
inline constexpr std::size_t kMaxPaths = 100000;
inline constexpr std::size_t kMaxJsonBytes = 33554432;  // 32 MiB
inline constexpr std::size_t kMaxPathUnits = 30000;     // UTF-16 code units
inline constexpr std::size_t kMaxComponentUnits = 255;

enum class Kind : std::uint8_t { File, Directory };

struct Entry {
  std::string relative_path;  // components joined by "/"
  Kind kind = Kind::File;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // 64 lowercase hex digits, or none

  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::string transfer_id;
  std::string event_id;
  std::string source_device;
  std::vector<std::string> top_level;
  std::vector<Entry> entries;  // sorted by relative_path (UTF-8 bytes)
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const Manifest&) const = default;

  // Error 8 when any rule fails; never changes the manifest.
  error::Status validate(std::string_view expected_source) const;

  // Compact JSON, keys in declaration order; error 8 for text that is not UTF-8.
  error::Result<std::string> to_json() const;

  // The strict reading of a received manifest (object or array form); error 8.
  // It builds the record as it reads, holding nothing else: a value out of
  // place stops it at once, and a list beyond the entry or path limit, or a
  // text longer than a path may be, is refused here as validation would.
  static error::Result<Manifest> from_json(std::string_view text);
};

// The portable path rule every relative path and item name must pass:
// error 8 otherwise.
error::Status validate_path(std::string_view path);

// Full Unicode lower-case mapping (ICU, root locale); nullopt for text that
// is not UTF-8. Paths are unique by this form.
std::optional<std::string> lower_case(std::string_view utf8);

// Full Unicode upper-case mapping (ICU, root locale).
std::optional<std::string> upper_case(std::string_view utf8);

}  // namespace kelm::files::manifest
