/*
 * Opens a path read-only without following a final symbolic link and keeps the descriptor only
 * when it names a regular file or a directory, returned as a Handle. safe_open resolves a full
 * path, while safe_open_at resolves one name against an open directory. Both refuse an empty name
 * or one holding NUL before any system call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/manifest/handle.hpp"

namespace kelm::files::manifest {

using error::KelmError;

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    // The descriptor this handle already holds is closed first so it is not lost; the self-check
    // above keeps x = std::move(x) from closing its own descriptor.
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Handle::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// O_NONBLOCK keeps a named pipe or a device from stalling the open; the
// status check then refuses them.
constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

error::Result<Handle> checked(int fd) {
  if (fd < 0) return KelmError::LocalFiles;
  Handle h(fd);
  struct stat st {};
  if (::fstat(h.get(), &st) != 0) return KelmError::LocalFiles;
  // Named pipes, sockets and devices, which the non-blocking open let through, stop here.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return KelmError::LocalFiles;
  return h;
}

}  // namespace

error::Result<Handle> safe_open(const std::string& path) {
  // A NUL would end the C string early, so the system would open a shorter path than the one
  // checked.
  if (path.empty() || path.find('\0') != std::string::npos) return KelmError::LocalFiles;
  return checked(::open(path.c_str(), kFlags));
}

error::Result<Handle> safe_open_at(int dir_fd, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return KelmError::LocalFiles;
  return checked(::openat(dir_fd, name.c_str(), kFlags));
}

}  // namespace kelm::files::manifest
