#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "files/manifest/handle.hpp"
#include "files/manifest/manifest.hpp"

// Received selections are staged in the cache directory, never written into
// the user's folders: "<uuid>.partial" while filling, "<uuid>.ready" once every
// file matched its digest. Everything here blocks; run it on the blocking pool.
namespace kelm::files::cache {

inline constexpr std::uint64_t kFreeSpaceMargin = 16777216;  // 16 MiB

class Staging;

namespace detail {
using AvailableFn = std::function<error::Result<std::uint64_t>(const std::filesystem::path&)>;
// create with the free-space reading given (tests).
error::Result<Staging> create_with(const std::filesystem::path& cache_dir, const manifest::Manifest& manifest,
                                   const AvailableFn& available);
}  // namespace detail

// One receive area. Dropped unfinished, it removes its directory with
// everything in it, so an abandoned transfer leaves nothing behind.
class Staging {
 public:
  // Validates the manifest (against its own source), makes the ".partial"
  // directory with every directory of the manifest: error 5 or 8.
  static error::Result<Staging> create(const std::filesystem::path& cache_dir, const manifest::Manifest& manifest);
  // Renames the area to ".ready" and moves top_level with it: error 5 (the
  // area is then removed).
  static error::Result<Staging> finish(Staging area);

  Staging(Staging&& o) noexcept;
  Staging& operator=(Staging&& o) noexcept;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();

  // A new file at a manifest path inside the area, write-only, created
  // exclusively and relative to the held directory handles, so nothing
  // placed in the cache meanwhile (a symbolic link) can redirect it: error 5.
  error::Result<manifest::Handle> create_file(const std::string& relative_path) const;

  // Removes the area with everything in it, finished or not: for a
  // finished area whose transfer was cancelled before anyone took it.
  void abandon() noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::vector<std::filesystem::path>& top_level() const noexcept { return top_level_; }
  bool finished() const noexcept { return finished_; }

 private:
  friend struct StagingAccess;
  friend error::Result<Staging> detail::create_with(const std::filesystem::path&, const manifest::Manifest&,
                                                    const detail::AvailableFn&);
  Staging() = default;
  void discard() noexcept;

  std::filesystem::path path_;
  std::vector<std::filesystem::path> top_level_;
  // The cache directory, the staging directory, then each made directory.
  std::vector<manifest::Handle> dirs_;
  std::map<std::string, std::size_t> dir_index_;  // relative path -> index in dirs_
  bool finished_ = false;
};

// Bytes available to an unprivileged user on the path's volume, saturating:
// error 5.
error::Result<std::uint64_t> available_bytes(const std::filesystem::path& path);

// Removes "<uuid>.ready" and "<uuid>.partial" directories older than max_age
// that hold none of the kept paths; a missing dir is success. Error 5 on the
// first failure.
error::Status cleanup(const std::filesystem::path& dir, const std::vector<std::string>& keep,
                      std::chrono::seconds max_age);

namespace detail {
// Called with each staging directory just before it is removed, on the
// thread that removes it (tests). Set it while no area is being removed.
using RemovalObserver = void (*)(const std::filesystem::path&);
void observe_removals(RemovalObserver observer) noexcept;

// cleanup at a given instant (tests).
error::Status cleanup_at(const std::filesystem::path& dir, const std::vector<std::string>& keep,
                         std::chrono::seconds max_age, std::chrono::system_clock::time_point now);
}  // namespace detail

}  // namespace kelm::files::cache
