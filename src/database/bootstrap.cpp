/*
 * Brings the store up before the runtime's loop starts. It first makes a private data directory
 * one level at a time, then opens the store file inside it. It then reads the identity, the
 * sharing switch, the trusted devices and the settings, in that order, into one Bootstrap. The
 * first step that fails ends the run, and its error is returned unchanged.
 */
#include "database/bootstrap.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace kelm::database {

using error::KelmError;

namespace {

// Only this user may enter the data directory: it holds the store and logs.
error::Status create_private_directory(const std::filesystem::path& dir) {
  // An empty path is refused rather than being taken as the current directory.
  if (dir.empty()) return KelmError::LocalFiles;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return error::success();
    return KelmError::LocalFiles;
  }
  // Only a missing entry leads on to creation; any other stat failure, such as no search
  // permission on a parent, is an error.
  if (errno != ENOENT) return KelmError::LocalFiles;
  auto parent = dir.parent_path();
  // Parents are made first, recursively, so for a/b/c with only a present, b is made and then c.
  // The recursion stops at a path whose parent is empty or equal to itself, such as the root.
  // Parents that already exist keep their own modes.
  if (!parent.empty() && parent != dir) KELM_TRY(create_private_directory(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Made meanwhile by someone else: fine if it is a directory.
    if (errno != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return KelmError::LocalFiles;
  }
  return error::success();
}

}  // namespace

error::Result<Bootstrap> bootstrap(std::filesystem::path data_dir, platform::keychain::Keychain& keychain,
                                   const std::function<std::string()>& default_name) {
  // The directory must exist before Database::open, because the store file is created inside it.
  KELM_TRY(create_private_directory(data_dir));
  auto db = Database::open(data_dir / kStoreFileName);
  if (!db) return db.error();
  std::string name = default_name();
  auto id = db->identity(name, keychain);
  if (!id) return id.error();
  auto identity = std::make_shared<const security::identity::Identity>(std::move(id).value());
  auto sync = db->sync_enabled();
  if (!sync) return sync.error();
  auto trusted = db->trusted();
  if (!trusted) return trusted.error();
  auto settings = db->settings();
  if (!settings) return settings.error();
  return Bootstrap{std::move(identity), Store(std::move(db).value()), *sync, std::move(trusted).value(), *settings};
}

}  // namespace kelm::database
