#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/system/interrupt.hpp"

namespace {

using namespace std::chrono_literals;
using kelm::platform::system::Interrupt;
using kelm::platform::system::Readiness;
using kelm::platform::system::wait_ready;
using Clock = std::chrono::steady_clock;

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TEST(Interrupt, WaitEndsOnReadinessDeadlineOrInterrupt) {
  SocketPair p;
  auto interrupt = Interrupt::create();
  ASSERT_TRUE(interrupt);

  // Nothing to read: the deadline ends the wait, not much later.
  auto t0 = Clock::now();
  EXPECT_EQ(wait_ready(p.fd[0], POLLIN, interrupt.get(), t0 + 50ms), Readiness::TimedOut);
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_LT(Clock::now() - t0, 2s);

  // Writable at once; readable once the other end writes.
  EXPECT_EQ(wait_ready(p.fd[0], POLLOUT, interrupt.get(), Clock::now() + 1s), Readiness::Ready);
  ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
  EXPECT_EQ(wait_ready(p.fd[0], POLLIN, nullptr, Clock::time_point::max()), Readiness::Ready);
  char c;
  ASSERT_EQ(::read(p.fd[0], &c, 1), 1);

  // Fired from another thread while a wait without deadline is under way.
  std::thread firer([&] {
    std::this_thread::sleep_for(50ms);
    interrupt->fire();
  });
  t0 = Clock::now();
  EXPECT_EQ(wait_ready(p.fd[0], POLLIN, interrupt.get(), Clock::time_point::max()), Readiness::Interrupted);
  EXPECT_LT(Clock::now() - t0, 5s);
  firer.join();

  // Once fired, it stays fired, even for a socket that is ready.
  interrupt->fire();
  EXPECT_TRUE(interrupt->fired());
  EXPECT_EQ(wait_ready(p.fd[0], POLLOUT, interrupt.get(), Clock::now() + 1s), Readiness::Interrupted);
}

}  // namespace
