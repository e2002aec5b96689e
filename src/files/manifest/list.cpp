#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/manifest/handle.hpp"

namespace kelm::files::manifest {

using error::KelmError;

error::Status for_each_name(const Handle& dir, const std::function<error::Status(const std::string&)>& f) {
  // A duplicate, since closedir closes what it was given; it shares the read
  // position, so it starts from the first name.
  int fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return KelmError::LocalFiles;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return KelmError::LocalFiles;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return KelmError::LocalFiles;
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (!ent) return errno == 0 ? error::success() : error::Status(KelmError::LocalFiles);
    const std::string name(ent->d_name);
    if (name == "." || name == "..") continue;
    KELM_TRY(f(name));
  }
}

}  // namespace kelm::files::manifest
