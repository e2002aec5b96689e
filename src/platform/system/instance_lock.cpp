#include "platform/system/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelm::platform::system {

std::filesystem::path InstanceLock::path() {
  // TMPDIR first, so copies started with different values never meet; then
  // the per-user directory the session gives.
  std::filesystem::path dir = "/tmp";
  for (const char* var : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      dir = v;
      break;
    }
  }
  return dir / ("com.brackenmoor.kelm." + std::to_string(::getuid()) + ".lock");
}

std::variant<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno)) + " (" + file.string() + ")";
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!held) {
    ::close(fd);
    fd = -1;
  }
  return InstanceLock(fd, held);
}

void InstanceLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  held_ = false;
}

// A lock that is kept lives until the process ends; only release() gives it up.
InstanceLock::~InstanceLock() = default;

}  // namespace kelm::platform::system
