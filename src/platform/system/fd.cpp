/*
 * Sets FD_CLOEXEC and keeps the descriptor's other flags; returns false when either fcntl fails.
 */
#include "platform/system/fd.hpp"

#include <fcntl.h>

namespace kelm::platform::system {

bool set_cloexec(int fd) noexcept {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace kelm::platform::system
