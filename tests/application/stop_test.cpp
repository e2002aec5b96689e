// A stop always finishes: whatever the loop was held up by when it was asked
// to stop, and however many incoming connections queued meanwhile.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "application/runtime.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/timing.hpp"
#include "support/address.hpp"
#include "support/fake_lan.hpp"
#include "support/run.hpp"
#include "support/runtime_harness.hpp"

namespace app = kelm::application;
namespace async = kelm::platform::async;
using kelm::application::Action;
using kelm::test::sockaddr_v4;
using namespace std::chrono_literals;

namespace {

// A descriptor closed with its owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP connection from `from` to `to`, made by the kernel before anyone
// accepts it; an invalid descriptor when it fails.
Fd connect_from(const char* from, const char* to, std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto here = sockaddr_v4(from, 0);
  auto there = sockaddr_v4(to, port);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      ::connect(s.fd, reinterpret_cast<sockaddr*>(&there), sizeof there) != 0)
    return Fd(-1);
  return s;
}

// Another connection's exclusive transaction on the runtime's store: the
// runtime's next write waits in its busy time-out until release().
class StoreLock {
 public:
  explicit StoreLock(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) == SQLITE_OK)
      locked_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~StoreLock() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (!db_) return;
    if (locked_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

// A listener whose accept queue is full: the kernel drops every further SYN,
// so a connect to it waits until its own limit.
class Unanswered {
 public:
  Unanswered() {
    auto here = sockaddr_v4("10.77.0.9", 0);
    socklen_t length = sizeof here;
    if (::bind(listener_.fd, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || ::listen(listener_.fd, 0) != 0 ||
        ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&here), &length) != 0)
      return;
    port_ = ntohs(here.sin_port);
    filler_.emplace(connect_from("10.77.0.1", "10.77.0.9", port_));
    if (filler_->fd < 0) port_ = 0;
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::optional<Fd> filler_;
  std::uint16_t port_ = 0;
};

enum class Hold { StoreCall, TypedConnect };

struct Case {
  const char* what;
  Hold hold;
  int connections;
};

template <class T>
std::future<T> spawn(async::Task<T> task) {
  return boost::asio::co_spawn(async::new_strand(), std::move(task), boost::asio::use_future);
}

// Stops a runtime whose loop an action holds while `c.connections` queue at
// its listener. `held` tells whether the loop really was held: on a busy
// machine the loop may not have taken the action before the connections came.
void stop_while_held(const Case& c, bool& held) {
  constexpr auto kStopLimit = 5s;
  kelm::test::RuntimeHarness hx;
  auto h = app::start(hx.data(), hx.options());
  ASSERT_EQ(kelm::test::wait_ready(h).phase, "ready");

  std::optional<StoreLock> lock;
  std::optional<Unanswered> unanswered;
  Action action;
  if (c.hold == Hold::StoreCall) {
    lock.emplace(hx.data() / "kelm.sqlite3");
    ASSERT_TRUE(lock->locked());
    action = Action{Action::Sync{true}};
  } else {
    unanswered.emplace();
    ASSERT_NE(unanswered->port(), 0);
    action = Action{Action::ConnectAddress{"10.77.0.9:" + std::to_string(unanswered->port())}};
  }
  auto acting = spawn(h.action(action));
  std::this_thread::sleep_for(100ms);  // the idle loop takes the action at once

  std::vector<Fd> peers;
  for (int i = 0; i < c.connections; ++i) {
    peers.push_back(connect_from("10.77.0.9", "10.77.0.1", 38421));
    ASSERT_GE(peers.back().fd, 0);
  }
  std::this_thread::sleep_for(20ms);  // the listener's reader takes what it can
  {
    std::lock_guard guard(hx.m);
    held = hx.session_tokens.empty();  // no connection was taken
  }

  const auto asked = std::chrono::steady_clock::now();
  auto stopping = spawn(h.stop());
  for (int i = 0; i < 500 && !h.shutdown_token().is_cancelled(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(h.shutdown_token().is_cancelled());
  if (lock) lock->release();

  ASSERT_EQ(stopping.wait_for(kStopLimit), std::future_status::ready) << "the stop never finished";
  EXPECT_TRUE(h.stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kStopLimit);
  ASSERT_EQ(acting.wait_for(kStopLimit), std::future_status::ready) << "the action was never answered";
  std::lock_guard guard(hx.m);
  for (auto& t : hx.session_tokens) EXPECT_TRUE(t.is_cancelled()) << "a session outlived the stop";
}

class Stop : public kelm::test::RuntimeTest {};

}  // namespace

// The loop is held by an action (a store call another connection keeps
// waiting, or a typed-address connect nobody answers) while connections queue
// at the listener, beyond the one its reader can hand over; then the runtime
// is asked to stop and the action is let go. Which of the stop and the queued
// connections the loop takes first is chosen at random, so every case runs
// several times.
TEST_F(Stop, FinishesWhileConnectionsQueueBehindAWaitingAction) {
  const Case cases[] = {
      {"a store call, 1 connection", Hold::StoreCall, 1},
      {"a store call, 3 connections", Hold::StoreCall, 3},
      {"a store call, 8 connections", Hold::StoreCall, 8},
      {"a typed-address connect, 1 connection", Hold::TypedConnect, 1},
      {"a typed-address connect, 3 connections", Hold::TypedConnect, 3},
      {"a typed-address connect, 8 connections", Hold::TypedConnect, 8},
  };
  constexpr int kRuns = 6;
  auto timing = async::Timing{}.scaled_down(20);
  timing.connect_address = 400ms;  // how long the typed connect holds the loop
  async::set_timing(timing);

  for (const Case& c : cases) {
    int held = 0;
    for (int tries = 0; held < kRuns && tries < 3 * kRuns; ++tries) {
      SCOPED_TRACE(std::string(c.what) + ", try " + std::to_string(tries + 1));
      bool was_held = false;
      stop_while_held(c, was_held);
      if (HasFatalFailure()) return;
      held += was_held ? 1 : 0;
    }
    EXPECT_EQ(held, kRuns) << c.what << ": the loop was not held while the connections queued";
  }
}
