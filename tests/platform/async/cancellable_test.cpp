// Waiting for work, a deadline or a token: which of them ends the wait, what
// the waiter gets, and that nothing waits longer than it must.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/cancellable.hpp"
#include "platform/async/connect.hpp"
#include "platform/log/log.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace async = kelm::platform::async;
namespace log = kelm::platform::log;
using async::Task;
using kelm::test::run;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr async::FailureLog kLog{"brackenmoor_kelm::test", "Test task failed"};
// Far beyond any bound a row expects: a wait that reaches it has hung.
constexpr auto kForever = 30s;
constexpr auto kPrompt = 10s;

Task<void> pause(async::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

enum class Work { Returns, Throws, Waits };

Task<void> without_result(Work w, bool& ended) {
  if (w == Work::Throws) throw std::runtime_error("disk on fire");
  if (w == Work::Waits) co_await pause(kForever);
  ended = true;
}

Task<int> with_result(Work w) {
  if (w == Work::Throws) throw std::runtime_error("disk on fire");
  co_await pause(w == Work::Waits ? async::Duration(kForever) : async::Duration(10ms));
  co_return 7;
}

// Cancels a token from a thread of its own, as the runtime does, after a
// delay; joined when it goes.
class CancelLater {
 public:
  CancelLater(async::CancellationToken token, std::optional<async::Duration> after) {
    if (after)
      thread_ = std::thread([token, d = *after] {
        std::this_thread::sleep_for(d);
        token.cancel();
      });
  }
  ~CancelLater() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// How a row's wait is bounded: its limit, whether it is handed a token, and
// when the token fires (after a delay, before the wait, or never).
struct Bounds {
  async::Duration limit = kForever;
  bool with_token = false;
  std::optional<async::Duration> cancel_after = std::nullopt;
  bool cancelled_before = false;
};

// Runs the wait `make(limit, token)` builds under `bounds`, with `token`
// when it is handed one; its result and how long it took.
template <class Make>
auto bounded(const Bounds& bounds, const async::CancellationToken& token, Make make) {
  if (bounds.cancelled_before) token.cancel();
  const auto start = Clock::now();
  CancelLater later(token, bounds.cancel_after);
  std::optional<async::CancellationToken> given;
  if (bounds.with_token) given.emplace(token);
  auto result = run(make(bounds.limit, std::move(given)));
  return std::pair(std::move(result), Clock::now() - start);
}

std::vector<std::string> failures(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.message != kLog.message) continue;
    EXPECT_EQ(r.target, kLog.target);
    EXPECT_EQ(r.level, log::Level::Warning);
    for (const auto& f : r.fields)
      if (f.name == "failure") out.push_back(f.value);
  }
  return out;
}

TEST(UnlessCancelled, WorkWithoutAResultEndsFailsOrIsCancelled) {
  struct Row {
    const char* name;
    Work work;
    Bounds bounds;
    bool finished;  // what the waiter is told
    bool logged;
  };
  const Bounds token_unfired{.with_token = true};
  const std::vector<Row> rows = {
      {"it returns", Work::Returns, token_unfired, true, false},
      {"it throws", Work::Throws, token_unfired, true, true},
      {"the token fires while it waits", Work::Waits, {.with_token = true, .cancel_after = 50ms}, false, false},
      {"the token fired before it began", Work::Waits, {.with_token = true, .cancelled_before = true}, false, false},
  };
  for (const auto& row : rows) {
    log::Capture capture;
    bool ended = false;
    async::CancellationToken token;
    auto [finished, took] = bounded(row.bounds, token, [&](async::Duration, std::optional<async::CancellationToken>) {
      return async::unless_cancelled(without_result(row.work, ended), token, kLog);
    });
    EXPECT_EQ(finished, row.finished) << row.name;
    EXPECT_EQ(ended, row.work == Work::Returns) << row.name;
    EXPECT_LT(took, kPrompt) << row.name;
    EXPECT_EQ(failures(capture), row.logged ? std::vector<std::string>{"disk on fire"} : std::vector<std::string>{})
        << row.name;
  }
}

TEST(Within, TheFirstOfWorkDeadlineAndTokenDecides) {
  struct Row {
    const char* name;
    Work work;
    Bounds bounds;
    std::optional<int> expected;
  };
  const std::vector<Row> rows = {
      {"the work first", Work::Returns, {}, 7},
      {"the work first, a token unfired", Work::Returns, {.with_token = true}, 7},
      {"the deadline first", Work::Waits, {.limit = 50ms}, std::nullopt},
      {"the token first", Work::Waits, {.with_token = true, .cancel_after = 50ms}, std::nullopt},
  };
  for (const auto& row : rows) {
    auto [got, took] = bounded(row.bounds, async::CancellationToken(),
                               [&](async::Duration limit, std::optional<async::CancellationToken> token) {
                                 return async::within(with_result(row.work), Clock::now() + limit, std::move(token));
                               });
    EXPECT_EQ(got, row.expected) << row.name;
    EXPECT_LT(took, kPrompt) << row.name;
  }
}

// The race itself never sees an exception: one the work throws must end the
// wait at once and reach the caller, not wait for the other side.
TEST(UnlessCancelled, AnExceptionOfTheWorkReachesTheCallerAtOnce) {
  async::CancellationToken token;
  const auto start = Clock::now();
  EXPECT_THROW(run(async::unless_cancelled(with_result(Work::Throws), token)), std::runtime_error);
  EXPECT_THROW(run(async::within(with_result(Work::Throws), Clock::now() + kForever)), std::runtime_error);
  EXPECT_LT(Clock::now() - start, kPrompt);
}

// A loopback listener: one that accepts, one that refuses (bound, not
// listening), or one whose full queue leaves further connects pending.
class Listener {
 public:
  enum class Kind { Accepting, Refusing, Pending };
  explicit Listener(Kind kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length), 0);
    port_ = ntohs(at.sin_port);
    if (kind == Kind::Refusing) return;
    EXPECT_EQ(::listen(fd_, kind == Kind::Pending ? 0 : 16), 0);
    if (kind != Kind::Pending) return;
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~Listener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(ConnectWithin, ConnectsOrGivesUpAtTheLimitOrWhenTheTokenFires) {
  using Kind = Listener::Kind;
  struct Row {
    const char* name;
    Kind listener;
    Bounds bounds;
    bool connected;
    async::Duration at_least;  // how long the pending connect is kept
  };
  const std::vector<Row> rows = {
      {"a listener", Kind::Accepting, {}, true, 0ms},
      {"a listener, a token unfired", Kind::Accepting, {.with_token = true}, true, 0ms},
      {"a refusal", Kind::Refusing, {}, false, 0ms},
      {"the limit while pending", Kind::Pending, {.limit = 300ms}, false, 250ms},
      {"the token while pending", Kind::Pending, {.with_token = true, .cancel_after = 50ms}, false, 40ms},
      {"a token fired before", Kind::Accepting, {.with_token = true, .cancelled_before = true}, false, 0ms},
  };
  for (const auto& row : rows) {
    Listener listener(row.listener);
    auto [socket, took] = bounded(row.bounds, async::CancellationToken(),
                                  [&](async::Duration limit, std::optional<async::CancellationToken> token) {
                                    return async::connect_within(listener.endpoint(), limit, std::move(token));
                                  });
    EXPECT_EQ(socket.has_value(), row.connected) << row.name;
    EXPECT_GE(took, row.at_least) << row.name;
    EXPECT_LT(took, kPrompt) << row.name;
    if (socket) {
      EXPECT_TRUE(::fcntl(socket->native_handle(), F_GETFD) & FD_CLOEXEC) << row.name;
    }
  }
}

}  // namespace
