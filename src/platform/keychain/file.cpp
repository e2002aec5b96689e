/*
 * Stores each keychain item as its own file in a per-user folder, reached through a directory
 * descriptor so later lookups stay relative to the folder that was checked. add and update both
 * write the bytes to a randomly named temporary file, flush it, then move it onto the item name:
 * add refuses an existing target, update replaces it, and both finish by flushing the directory.
 * copy reads the file back into a buffer capped at kMaxItemSize.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "platform/keychain/keychain.hpp"

namespace kelm::platform::keychain {
namespace {

// Owns one file descriptor and closes it on destruction; move-only, and a moved-from Fd holds -1.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now and reports whether the close itself succeeded (a failed close
  // can mean lost writes).
  bool close() noexcept {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // Cleared before the result is checked, so a later reset never closes the same number again,
    // even after a failed close.
    fd_ = -1;
    return rc == 0;
  }
  void reset() noexcept { close(); }

 private:
  int fd_;
};

// Refuses a folder that is not a directory of ours; O_NOFOLLOW refuses a
// symbolic link in its place.
Fd open_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st {};
  // fstat on the opened descriptor checks the directory actually opened; a non-directory or a
  // folder owned by another user sets EACCES, so callers testing for ENOENT treat it as a failure,
  // not a missing folder.
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EACCES;
    return Fd();
  }
  return fd;
}

bool make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  auto parent = dir.parent_path();
  // Parents are made first, recursing toward the root; parent != dir stops at a path that is its
  // own parent, such as "/".
  if (!parent.empty() && parent != dir && !make_dirs(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return true;
}

Fd open_or_create_folder(const std::filesystem::path& folder) {
  Fd fd = open_folder(folder);
  if (fd || errno != ENOENT) return fd;
  auto parent = folder.parent_path();
  if (!parent.empty() && !make_dirs(parent)) return Fd();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
  return open_folder(folder);
}

std::string hex_of(std::string_view s) {
  return crypto::hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// "item." + hex(service) + "." + hex(account): hex digits hold no '/', and
// the dot cannot occur in either part, so names neither escape nor collide.
bool item_name(std::string_view service, std::string_view account, std::string& out) {
  out = "item." + hex_of(service) + "." + hex_of(account);
  // Each byte becomes two hex digits after 6 fixed characters; where NAME_MAX is 255, service and
  // account may total at most 124 bytes (6 + 248 = 254).
  return out.size() <= NAME_MAX;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the data to a new temporary file in the folder; its name in `name`.
bool write_temporary(int dirfd, std::span<const std::uint8_t> data, std::string& name) {
  std::array<std::uint8_t, 12> rnd{};
  // Twelve random bytes give a 24-digit hex name, and O_EXCL makes the open fail rather than reuse
  // a file already so named.
  if (!crypto::random_bytes(rnd)) return false;
  name = "tmp." + crypto::hex(rnd);
  Fd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return false;
  // fchmod makes the mode exactly 0600 whatever the umask removed; fsync puts the data on disk
  // before a rename can expose it under the item name.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), data) && ::fsync(fd.get()) == 0;
  // The close result counts too, and any failure removes the temporary so no partial file stays
  // behind.
  ok = fd.close() && ok;
  if (!ok) ::unlinkat(dirfd, name.c_str(), 0);
  return ok;
}

enum class Placed { ok, exists, failed };

// Moves the temporary file to its final name unless that name is taken.
Placed place_new(int dirfd, const std::string& tmp, const std::string& final_name) {
  // RENAME_NOREPLACE makes the move fail with EEXIST instead of overwriting an item added
  // meanwhile.
  if (::renameat2(dirfd, tmp.c_str(), dirfd, final_name.c_str(), RENAME_NOREPLACE) == 0) return Placed::ok;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
    if (::linkat(dirfd, tmp.c_str(), dirfd, final_name.c_str(), 0) == 0) {
      ::unlinkat(dirfd, tmp.c_str(), 0);
      return Placed::ok;
    }
    err = errno;
  }
  ::unlinkat(dirfd, tmp.c_str(), 0);
  // Every path other than success removes the temporary; only EEXIST, from either call, is
  // reported as exists.
  return err == EEXIST ? Placed::exists : Placed::failed;
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileKeychain::folder_for(const std::filesystem::path& data_dir) {
  auto p = data_dir;
  if (!p.has_filename()) p = p.parent_path();  // "…/dir/" names the same directory as "…/dir"
  p += ".keychain";
  return p;
}

ItemStatus FileKeychain::add(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) {
  std::string name;
  if (!item_name(service, account, name)) return ItemStatus::failed;
  Fd dir = open_or_create_folder(folder_);
  if (!dir) return ItemStatus::failed;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ItemStatus::duplicate_item;
  if (errno != ENOENT) return ItemStatus::failed;
  std::string tmp;
  if (!write_temporary(dir.get(), data, tmp)) return ItemStatus::failed;
  switch (place_new(dir.get(), tmp, name)) {
    case Placed::ok: break;
    case Placed::exists: return ItemStatus::duplicate_item;
    case Placed::failed: return ItemStatus::failed;
  }
  // Flushing the directory makes the new name durable; a failure here comes after the move, so the
  // item already exists.
  return ::fsync(dir.get()) == 0 ? ItemStatus::ok : ItemStatus::failed;
}

ItemStatus FileKeychain::update(std::string_view service, std::string_view account,
                                std::span<const std::uint8_t> data) {
  std::string name;
  if (!item_name(service, account, name)) return ItemStatus::failed;
  Fd dir = open_folder(folder_);
  if (!dir) return errno == ENOENT ? ItemStatus::item_not_found : ItemStatus::failed;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? ItemStatus::item_not_found : ItemStatus::failed;
  // An entry that is a symbolic link, directory or other non-regular file is not replaced.
  if (!S_ISREG(st.st_mode)) return ItemStatus::failed;
  std::string tmp;
  if (!write_temporary(dir.get(), data, tmp)) return ItemStatus::failed;
  // rename replaces the old file whole: a reader sees the old or the new data.
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return ItemStatus::failed;
  }
  return ::fsync(dir.get()) == 0 ? ItemStatus::ok : ItemStatus::failed;
}

CopyResult FileKeychain::copy(std::string_view service, std::string_view account) {
  CopyResult out;
  std::string name;
  if (!item_name(service, account, name)) return out;
  Fd dir = open_folder(folder_);
  if (!dir) {
    if (errno == ENOENT) out.status = ItemStatus::item_not_found;
    return out;
  }
  Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) out.status = ItemStatus::item_not_found;
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxItemSize)
    return out;
  // One byte more than the limit is read for, so a file that grew past kMaxItemSize after fstat is
  // caught by got exceeding it instead of being silently cut.
  std::vector<std::uint8_t> buf(kMaxItemSize + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      crypto::wipe(buf);
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxItemSize) {
    crypto::wipe(buf);
    return out;
  }
  // The secret is copied out at its exact length and the larger buffer wiped; status becomes ok
  // only here, so every earlier return reports failed or item_not_found.
  out.data = SecretBytes(std::span<const std::uint8_t>(buf.data(), got));
  crypto::wipe(buf);
  out.status = ItemStatus::ok;
  return out;
}

}  // namespace kelm::platform::keychain
