#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>

// A signal from any thread to one that is making blocking calls: a flag it
// checks between steps, and a descriptor that becomes readable, so a wait on
// a socket ends at once too.
namespace kelm::platform::system {

class Interrupt {
 public:
  // nullptr when no descriptor is left for it.
  static std::shared_ptr<Interrupt> create();

  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;
  ~Interrupt();

  // Safe from any thread, any number of times.
  void fire() noexcept;
  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

  // Readable once fired.
  int fd() const noexcept { return fd_; }

 private:
  explicit Interrupt(int fd) noexcept : fd_(fd) {}

  int fd_;
  std::atomic<bool> fired_{false};
};

enum class Readiness { Ready, TimedOut, Interrupted, Failed };

// Waits until `fd` is ready for `events` (poll's POLLIN / POLLOUT), the
// deadline passes or `interrupt` (if any) fires. A steady_clock maximum never
// passes.
Readiness wait_ready(int fd, short events, const Interrupt* interrupt,
                     std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace kelm::platform::system
