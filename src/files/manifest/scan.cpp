/*
 * Turns the copied absolute paths into a Selection. Each item is checked, canonicalised and its
 * ancestor directories opened once per scan; it is then walked depth-first with an explicit stack,
 * every directory and file opened through safe_open and kept open. Afterwards the entries are
 * sorted by relative path bytes, the manifest is validated against device_id and its JSON size
 * checked. The result is shared with a deleter that destroys the Selection on the blocking pool.
 * Scanner carries one scan's state: the cancellation token, the Selection being built and the set
 * of ancestors already opened.
 */
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files/manifest/selection.hpp"
#include "platform/async/executor.hpp"
#include "platform/log/log.hpp"
#include "platform/system/utf8.hpp"
#include "platform/system/uuid.hpp"

namespace kelm::files::manifest {

using error::KelmError;

namespace {

std::optional<std::string> canonical(const std::string& path) {
  // With a null buffer realpath allocates the result, which is freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Keeps a root directory from producing "//name".
std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

error::Result<std::vector<std::string>> list(const Handle& dir) {
  std::vector<std::string> names;
  KELM_TRY(for_each_name(dir, [&names](const std::string& name) {
    names.push_back(name);
    return error::success();
  }));
  return names;
}

// Every copied file stays open until it is sent, so a selection with more
// files than the process may open fails with error 5 when the limit is met;
// the log says which limit that was.
error::KelmError open_failed(error::KelmError code) {
  // Only the per-process descriptor limit is logged; any other failure returns the code as it is.
  if (errno != EMFILE) return code;
  rlimit limit{};
  const std::string held = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::to_string(limit.rlim_cur) : "unknown";
  platform::log::warning("brackenmoor_kelm::files::manifest", "Copied files exceed the open file limit",
                         {{"limit", held}});
  return code;
}

// The last holder may let go on the io worker: the handles, up to one per
// copied file, are closed on the blocking pool instead.
void release(const Selection* selection) noexcept {
  try {
    // If posting throws, the Selection is deleted here on the caller's thread rather than leaked.
    boost::asio::post(platform::async::blocking_pool(), [selection] { delete selection; });
  } catch (...) {
    delete selection;
  }
}

struct Scanner {
  const platform::async::CancellationToken& token;
  std::unique_ptr<Selection> sel = std::make_unique<Selection>();
  std::set<std::string> ancestors;

  error::Status item(const std::string& path) {
    // A relative item or a cancelled scan ends with InvalidState.
    if (path.empty() || path[0] != '/' || token.is_cancelled()) return KelmError::InvalidState;
    struct stat st {};
    // lstat looks at the item itself, so an item that is a symbolic link is refused, not followed.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return KelmError::LocalFiles;
    auto canon = canonical(path);
    // The root has no name to copy.
    if (!canon || *canon == "/") return KelmError::LocalFiles;
    const std::size_t cut = canon->rfind('/');
    // For "/home/u/docs", cut is 7, the name is "docs" and the parent is "/home/u".
    std::string name = canon->substr(cut + 1);
    if (name.empty() || !platform::system::is_valid_utf8(name)) return KelmError::LocalFiles;
    KELM_TRY(validate_path(name));

    // Ancestors from the root down to the parent, each held once per scan.
    const std::string parent = cut == 0 ? "/" : canon->substr(0, cut);
    std::vector<std::string> chain{"/"};
    // The parent "/home/u" yields "/", "/home" and "/home/u"; a parent of "/" yields only "/".
    for (std::size_t pos = 1; pos <= parent.size() && parent != "/"; ++pos)
      if (pos == parent.size() || parent[pos] == '/') chain.push_back(parent.substr(0, pos));
    for (const auto& a : chain) {
      // Items sharing ancestors open each one only once.
      if (!ancestors.insert(a).second) continue;
      auto h = safe_open(a);
      if (!h) return open_failed(h.error());
      sel->dirs.push_back(std::move(*h));
    }

    sel->manifest.top_level.push_back(name);
    // The item's own name roots every relative path beneath it.
    return walk(*canon, name);
  }

  error::Status walk(const std::string& root, const std::string& root_rel) {
    Manifest& m = sel->manifest;
    // A LIFO stack makes the walk depth-first; entry order here does not matter because scan sorts
    // afterwards.
    std::vector<std::pair<std::string, std::string>> stack{{root, root_rel}};
    while (!stack.empty()) {
      auto [path, rel] = std::move(stack.back());
      stack.pop_back();
      if (token.is_cancelled()) return KelmError::InvalidState;
      if (m.entries.size() >= kMaxEntries) return KelmError::UnsupportedMessage;
      KELM_TRY(validate_path(rel));
      auto h = safe_open(path);
      if (!h) return open_failed(h.error());
      struct stat st {};
      if (::fstat(h->get(), &st) != 0) return KelmError::LocalFiles;
      if (S_ISDIR(st.st_mode)) {
        auto names = list(*h);
        // The directory handle is kept before the listing result is checked.
        sel->dirs.push_back(std::move(*h));
        if (!names) return open_failed(names.error());
        for (auto& child : *names) {
          if (!platform::system::is_valid_utf8(child)) return KelmError::LocalFiles;
          stack.emplace_back(join(path, child), rel + "/" + child);
          // Queued children count with finished entries, so an oversized directory fails while it
          // is listed.
          if (stack.size() + m.entries.size() > kMaxEntries) return KelmError::UnsupportedMessage;
        }
        // The directory entry is recorded after its children are queued, with zero size and no
        // digest, as validate requires.
        m.entries.push_back(Entry{rel, Kind::Directory, 0, std::nullopt});
      } else if (S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // An unsigned sum smaller than before means it wrapped past 2^64.
        if (m.total_bytes + size < m.total_bytes) return KelmError::UnsupportedMessage;
        m.total_bytes += size;
        ++m.file_count;
        // A relative path repeated across items overwrites both maps, but validate later refuses
        // the duplicate.
        sel->paths[rel] = path;
        sel->files[rel] = std::move(*h);
        m.entries.push_back(Entry{rel, Kind::File, size, std::nullopt});
      } else {
        return KelmError::LocalFiles;
      }
    }
    return error::success();
  }
};

}  // namespace

error::Result<std::shared_ptr<const Selection>> scan(const std::vector<std::string>& paths, const std::string& event_id,
                                                     const std::string& device_id,
                                                     const platform::async::CancellationToken& token) {
  Scanner s{token, std::make_unique<Selection>(), {}};
  Manifest& m = s.sel->manifest;
  m.transfer_id = platform::system::new_uuid();
  m.event_id = event_id;
  m.source_device = device_id;
  // The ids are already filled, yet an empty or oversized list still fails with error 8.
  if (paths.empty() || paths.size() > kMaxPaths) return KelmError::UnsupportedMessage;
  for (const auto& p : paths) KELM_TRY(s.item(p));

  // std::string compares bytes, giving the UTF-8 byte order the manifest keeps.
  std::stable_sort(m.entries.begin(), m.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.relative_path < b.relative_path; });
  KELM_TRY(m.validate(device_id));
  auto json = m.to_json();
  // The JSON is built only to measure it against the 32 MiB limit and is then dropped.
  if (!json || json->size() > kMaxJsonBytes) return KelmError::UnsupportedMessage;
  return std::shared_ptr<const Selection>(s.sel.release(), release);
}

}  // namespace kelm::files::manifest
