#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

// The per-user single-instance lock: an empty file in the user's temporary
// directory, held with an exclusive advisory lock for the life of the process.
namespace kelm::platform::system {

class InstanceLock {
 public:
  enum class Outcome { Taken, HeldElsewhere };

  // $TMPDIR, else $XDG_RUNTIME_DIR, else /tmp, joined with
  // com.brackenmoor.kelm.<uid>.lock.
  static std::filesystem::path path();

  // Opens the file (0600, no symbolic link followed, close-on-exec) and tries
  // the lock without waiting. The text is the system's error when the file
  // cannot be opened.
  static std::variant<InstanceLock, std::string> acquire(const std::filesystem::path& file);

  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_), held_(o.held_) {
    o.fd_ = -1;
    o.held_ = false;
  }
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  bool held() const { return held_; }
  // Unlocks, then closes.
  void release();

 private:
  InstanceLock(int fd, bool held) : fd_(fd), held_(held) {}
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace kelm::platform::system
