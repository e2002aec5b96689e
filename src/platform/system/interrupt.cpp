#include "platform/system/interrupt.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelm::platform::system {

std::shared_ptr<Interrupt> Interrupt::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::shared_ptr<Interrupt>(new Interrupt(fd));
}

Interrupt::~Interrupt() { ::close(fd_); }

void Interrupt::fire() noexcept {
  fired_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // A full counter is still readable, which is all a waiter needs.
  (void)!::write(fd_, &one, sizeof one);
}

Readiness wait_ready(int fd, short events, const Interrupt* interrupt,
                     std::chrono::steady_clock::time_point deadline) noexcept {
  using Clock = std::chrono::steady_clock;
  pollfd fds[2] = {{fd, events, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
  for (;;) {
    if (interrupt && interrupt->fired()) return Readiness::Interrupted;
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto now = Clock::now();
      if (now >= deadline) return Readiness::TimedOut;
      // Rounded up, so a wait never ends just short of the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = left > 86400000 ? 86400000 : static_cast<int>(left);
    }
    const int n = ::poll(fds, interrupt ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Readiness::Failed;
    }
    if (n == 0) continue;  // the deadline check above decides
    if (interrupt && (fds[1].revents & POLLIN)) return Readiness::Interrupted;
    if (fds[0].revents & POLLNVAL) return Readiness::Failed;
    // Errors and hang-ups are left to the next read or write to report.
    if (fds[0].revents) return Readiness::Ready;
  }
}

}  // namespace kelm::platform::system
