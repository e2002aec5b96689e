#pragma once

#include <functional>
#include <string>

#include "error/error.hpp"

namespace kelm::files::manifest {

// One open descriptor, closed when released.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) noexcept : fd_(fd) {}
  Handle(Handle&& o) noexcept : fd_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// A read-only handle of a regular file or a directory, opened without
// following a final symbolic link, close-on-exec and without ever blocking
// on a named pipe or device: error 5 for anything else.
error::Result<Handle> safe_open(const std::string& path);

// The same, relative to an open directory.
error::Result<Handle> safe_open_at(int dir_fd, const std::string& name);

// Calls f with each name of the held directory but "." and "..", in listing
// order, until f gives an error, which is then the result. Error 5 when the
// directory cannot be read.
error::Status for_each_name(const Handle& dir, const std::function<error::Status(const std::string&)>& f);

}  // namespace kelm::files::manifest
