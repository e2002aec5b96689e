/*
 * Manages one receive area on disk through its life. create_with makes a "<uuid>.partial"
 * directory in the cache, checks free space and makes every manifest directory, holding a
 * descriptor for each. create_file then opens new files relative to those descriptors, and finish
 * renames the area to ".ready". An area dropped unfinished is removed in discard, and abandon
 * makes a finished one unfinished before removing it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>

#include "files/cache/staging.hpp"
#include "platform/system/uuid.hpp"

namespace kelm::files::cache {

namespace fs = std::filesystem;
using error::KelmError;
using manifest::Handle;

// Lets create_with build an area through the private default constructor.
struct StagingAccess {
  static Staging make() { return Staging(); }
};

Staging::Staging(Staging&& o) noexcept
    : path_(std::move(o.path_)),
      top_level_(std::move(o.top_level_)),
      dirs_(std::move(o.dirs_)),
      dir_index_(std::move(o.dir_index_)),
      finished_(o.finished_) {
  // The source is left with an empty path, so its destructor's discard removes nothing.
  o.path_.clear();
  o.dirs_.clear();
  o.dir_index_.clear();
}

Staging& Staging::operator=(Staging&& o) noexcept {
  if (this != &o) {
    // The area this object held is removed, if it is unfinished, before it takes the other one.
    discard();
    path_ = std::move(o.path_);
    top_level_ = std::move(o.top_level_);
    dirs_ = std::move(o.dirs_);
    dir_index_ = std::move(o.dir_index_);
    finished_ = o.finished_;
    o.path_.clear();
    o.dirs_.clear();
    o.dir_index_.clear();
  }
  return *this;
}

Staging::~Staging() { discard(); }

namespace {
// Null means no observer. Being atomic, it can be set and read from different threads.
std::atomic<detail::RemovalObserver> removal_observer{nullptr};
}  // namespace

void detail::observe_removals(RemovalObserver observer) noexcept { removal_observer.store(observer); }

void Staging::discard() noexcept {
  // Closing the descriptors comes before the removal.
  dirs_.clear();
  dir_index_.clear();
  // A finished area keeps its directory. The path is cleared either way, so a second discard does
  // nothing.
  if (!finished_ && !path_.empty()) {
    if (auto observer = removal_observer.load()) observer(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);  // a failure is left for the cleanup
  }
  path_.clear();
}

void Staging::abandon() noexcept {
  if (finished_ && !path_.empty()) {
    // Back to ".partial" first: a removal cut short by the process's end then
    // leaves an area that no one takes for a complete one.
    fs::path partial = path_;
    partial.replace_extension("partial");
    std::error_code ec;
    fs::rename(path_, partial, ec);
    if (!ec) path_ = std::move(partial);
  }
  // If the rename failed, the ".ready" directory is still removed under its old name.
  finished_ = false;
  discard();
}

error::Result<Handle> Staging::create_file(const std::string& relative_path) const {
  // Index 1 is the staging directory, so a finished or moved-from area, whose handles are gone,
  // refuses.
  if (finished_ || dirs_.size() < 2) return KelmError::LocalFiles;
  const std::size_t slash = relative_path.rfind('/');
  int parent = dirs_[1].get();
  std::string leaf = relative_path;
  if (slash != std::string::npos) {
    // For "a/b/c.txt" the parent "a/b" must be a directory that create made. A name without a
    // slash goes directly into the staging directory.
    auto it = dir_index_.find(relative_path.substr(0, slash));
    if (it == dir_index_.end()) return KelmError::LocalFiles;
    parent = dirs_[it->second].get();
    leaf = relative_path.substr(slash + 1);
  }
  if (leaf.empty() || leaf.find('\0') != std::string::npos) return KelmError::LocalFiles;
  // O_EXCL fails on a name that already exists, and O_NOFOLLOW refuses a final link.
  int fd = ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return KelmError::LocalFiles;
  return Handle(fd);
}

error::Result<Staging> Staging::create(const fs::path& cache_dir, const manifest::Manifest& manifest) {
  return detail::create_with(cache_dir, manifest, available_bytes);
}

error::Result<Staging> detail::create_with(const fs::path& cache_dir, const manifest::Manifest& manifest,
                                           const AvailableFn& available) {
  KELM_TRY(manifest.validate(manifest.source_device));
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return KelmError::LocalFiles;
  auto cache = manifest::safe_open(cache_dir.string());
  if (!cache) return cache.error();
  struct stat st {};
  // Needed because safe_open also accepts a regular file.
  if (::fstat(cache->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return KelmError::LocalFiles;

  const std::string name = platform::system::new_uuid() + ".partial";
  if (::mkdirat(cache->get(), name.c_str(), 0777) != 0) return KelmError::LocalFiles;
  auto own = manifest::safe_open_at(cache->get(), name);
  if (!own) return own.error();

  // From here on, an early return destroys `area`, whose discard removes the new ".partial"
  // directory.
  Staging area = StagingAccess::make();
  area.path_ = cache_dir / name;
  area.dirs_.push_back(std::move(*cache));
  area.dirs_.push_back(std::move(*own));

  auto avail = available(area.path_);
  if (!avail) return avail.error();
  const std::uint64_t total = manifest.total_bytes;
  // Saturates instead of wrapping. For example, 100 MiB to receive needs 116 MiB free.
  const std::uint64_t need = total > std::numeric_limits<std::uint64_t>::max() - kFreeSpaceMargin
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : total + kFreeSpaceMargin;
  if (*avail < need) return KelmError::LocalFiles;

  // Parents before children: fewest slashes first, manifest order otherwise.
  std::vector<const manifest::Entry*> dirs;
  for (const auto& e : manifest.entries)
    if (e.kind == manifest::Kind::Directory) dirs.push_back(&e);
  // Sorting by slash count puts "a" and "c" (none) before "a/b" (one), so a parent listed in the
  // manifest is made first.
  std::stable_sort(dirs.begin(), dirs.end(), [](const manifest::Entry* a, const manifest::Entry* b) {
    return std::count(a->relative_path.begin(), a->relative_path.end(), '/') <
           std::count(b->relative_path.begin(), b->relative_path.end(), '/');
  });
  for (const manifest::Entry* e : dirs) {
    const std::string& rel = e->relative_path;
    const std::size_t slash = rel.rfind('/');
    int parent = area.dirs_[1].get();
    std::string leaf = rel;
    if (slash != std::string::npos) {
      auto it = area.dir_index_.find(rel.substr(0, slash));
      if (it == area.dir_index_.end()) return KelmError::LocalFiles;
      parent = area.dirs_[it->second].get();
      leaf = rel.substr(slash + 1);
    }
    // Fails on a duplicate directory path or on a name already present.
    if (::mkdirat(parent, leaf.c_str(), 0777) != 0) return KelmError::LocalFiles;
    auto h = manifest::safe_open_at(parent, leaf);
    if (!h) return h.error();
    // Records the index before the push, so it equals the new handle's position.
    area.dir_index_[rel] = area.dirs_.size();
    area.dirs_.push_back(std::move(*h));
  }

  // Points into the ".partial" directory; finish moves these to the new name.
  for (const auto& top : manifest.top_level) area.top_level_.push_back(area.path_ / top);
  return area;
}

error::Result<Staging> Staging::finish(Staging area) {
  area.dirs_.clear();
  area.dir_index_.clear();
  fs::path ready = area.path_;
  ready.replace_extension("ready");
  std::error_code ec;
  fs::rename(area.path_, ready, ec);
  if (ec) return KelmError::LocalFiles;  // `area` goes, and takes the ".partial" with it
  // Each top-level path keeps its file name but now sits under the ".ready" path.
  for (auto& p : area.top_level_) p = ready / p.filename();
  area.path_ = ready;
  // Marked finished, so destruction no longer removes the directory.
  area.finished_ = true;
  return area;
}

error::Result<std::uint64_t> available_bytes(const fs::path& path) {
  const std::string& s = path.native();
  // A NUL would silently shorten the path passed to statvfs.
  if (s.find('\0') != std::string::npos) return KelmError::LocalFiles;
  struct statvfs v {};
  if (::statvfs(s.c_str(), &v) != 0) return KelmError::LocalFiles;
  const std::uint64_t blocks = v.f_bavail;
  const std::uint64_t frag = v.f_frsize;
  // Blocks free to unprivileged users, counted in f_frsize units. A product beyond 64 bits returns
  // the maximum, and a fragment size of 0 gives 0.
  if (frag != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / frag)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * frag;
}

}  // namespace kelm::files::cache
