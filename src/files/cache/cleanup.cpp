/*
 * Lists the cache directory through a held descriptor and removes old staging areas. It takes only
 * names shaped as "<uuid>.ready" or "<uuid>.partial", and skips any area that is, or contains, a
 * kept path. It removes only a directory whose modification time is more than max_age before now.
 * The pass stops at the first error.
 */
#include <sys/stat.h>

#include <system_error>

#include "files/cache/staging.hpp"
#include "platform/system/uuid.hpp"

namespace kelm::files::cache {

namespace fs = std::filesystem;
using error::KelmError;

namespace {

// "<uuid>.ready" or "<uuid>.partial", the UUID in any of its text forms.
bool staging_name(const std::string& name) {
  // The last dot splits the name, so "x.y.ready" hands "x.y" to the UUID parser.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot + 1);
  if (ext != "ready" && ext != "partial") return false;
  return platform::system::parse_uuid(std::string_view(name).substr(0, dot)).has_value();
}

// Whether `path` is `dir` or lies inside it, by whole components.
bool within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // A normalized path with a trailing separator ends in an empty component, so "/c/u.ready/"
    // still matches the entry "/c/u.ready".
    if (d->empty()) continue;  // a trailing separator
    // A kept path shorter than the directory runs out first and fails. "/c/u.ready2" fails against
    // "/c/u.ready" because the whole components differ.
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

error::Status cleanup(const fs::path& dir, const std::vector<std::string>& keep, std::chrono::seconds max_age) {
  return detail::cleanup_at(dir, keep, max_age, std::chrono::system_clock::now());
}

error::Status detail::cleanup_at(const fs::path& dir, const std::vector<std::string>& keep,
                                 std::chrono::seconds max_age, std::chrono::system_clock::time_point now) {
  struct stat st {};
  // Any failed stat counts as nothing to clean, not only a missing directory.
  if (::stat(dir.c_str(), &st) != 0) return error::success();
  auto handle = manifest::safe_open(dir.string());
  if (!handle) return handle.error();

  std::vector<fs::path> kept;
  kept.reserve(keep.size());
  for (const auto& k : keep) kept.push_back(fs::path(k).lexically_normal());
  const fs::path base = dir.lexically_normal();

  return manifest::for_each_name(*handle, [&](const std::string& name) -> error::Status {
    if (!staging_name(name)) return error::success();
    const fs::path entry = base / name;
    bool held = false;
    for (const auto& k : kept) held = held || within(k, entry);
    if (held) return error::success();

    auto h = manifest::safe_open_at(handle->get(), name);
    // An entry that cannot be opened, such as a symbolic link or one that vanished meanwhile, is
    // skipped rather than failing the pass.
    if (!h) return error::success();
    struct stat est {};
    if (::fstat(h->get(), &est) != 0) return KelmError::LocalFiles;
    h->reset();

    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(est.st_mtim.tv_sec) + std::chrono::nanoseconds(est.st_mtim.tv_nsec)));
    // A time in the future never counts as old. With max_age 3600, an mtime 7200 seconds ago is
    // removed, while one exactly 3600 seconds ago is kept.
    const bool old = mtime <= now && now - mtime > max_age;
    // A regular file bearing a staging name is left alone.
    if (S_ISDIR(est.st_mode) && old) {
      std::error_code ec;
      fs::remove_all(entry, ec);
      if (ec) return KelmError::LocalFiles;
    }
    return error::success();
  });
}

}  // namespace kelm::files::cache
