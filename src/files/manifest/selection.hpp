#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "files/manifest/handle.hpp"
#include "files/manifest/manifest.hpp"
#include "platform/async/token.hpp"

namespace kelm::files::manifest {

// A scanned local selection. Immutable once made and shared read-only by
// the runtime and every sending task; its handles pin what was scanned, so
// the sender reads each file through its handle, never by reopening a path.
class Selection {
 public:
  Manifest manifest;
  std::map<std::string, std::string> paths;  // relative path -> absolute path, per file
  std::map<std::string, Handle> files;       // relative path -> read-only handle, per file
  std::vector<Handle> dirs;                  // ancestors and every scanned directory
};

// Walks the copied paths (absolute, in copy order) into a validated manifest
// with every file and folder held open. Blocking; run on the blocking pool.
// Error 5 (file system), 8 (limits, names, manifest) or 9 (relative path,
// cancelled).
error::Result<std::shared_ptr<const Selection>> scan(const std::vector<std::string>& paths, const std::string& event_id,
                                                     const std::string& device_id,
                                                     const platform::async::CancellationToken& token);

}  // namespace kelm::files::manifest
