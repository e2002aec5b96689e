/*
 * Tests the async building blocks that the session code is built on: bounded channels, one-shot
 * replies, watched values, notifications, source polling, cancellation tokens, task sets, blocking
 * jobs, tickers and the timing record. Most tests drive a coroutine to its end with run.
 * Cross-thread cases spawn a plain thread or an async task and poll a shared atomic, with a
 * bounded number of retries.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/async/blocking.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/poll.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/thread.hpp"
#include "platform/async/ticker.hpp"
#include "platform/async/token.hpp"
#include "platform/async/watch.hpp"
#include "support/run.hpp"

namespace async = kelm::platform::async;
using async::Task;
using kelm::test::run;
using namespace std::chrono_literals;

namespace {

// The timer is bound to the calling coroutine's executor, so it waits without blocking a thread.
Task<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace

TEST(Channel, TrySendReportsFullAndClosed) {
  // With a capacity of 2, the third try_send finds the channel full.
  auto [tx, rx] = async::channel<int>(2);
  EXPECT_EQ(tx.try_send(1), async::SendResult::Sent);
  EXPECT_EQ(tx.try_send(2), async::SendResult::Sent);
  int three = 3;
  // The value is passed as an lvalue, so the test can check that a refused send leaves it
  // untouched.
  EXPECT_EQ(tx.try_send(three), async::SendResult::Full);
  EXPECT_EQ(three, 3) << "a refused item stays with the caller";
  EXPECT_EQ(rx.try_receive(), 1);
  // Dropping the only receiver closes the channel for every sender.
  rx.reset();
  EXPECT_EQ(tx.try_send(4), async::SendResult::Closed);
}

TEST(Channel, ReceiverSeesEndOnlyAfterDrainingWhenSendersGo) {
  auto [tx, rx] = async::channel<int>(4);
  tx.try_send(7);
  tx.reset();
  // Items are still queued, so the receiver is not finished until it has drained them.
  EXPECT_FALSE(rx.is_finished());
  EXPECT_EQ(run(rx.receive()), 7);
  EXPECT_EQ(run(rx.receive()), std::nullopt);
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, SenderWaitingForRoomWakesOnReceiveAndOnClose) {
  auto [tx, rx] = async::channel<int>(1);
  tx.try_send(1);
  std::atomic<int> result{-1};
  // The task's copy of the sender keeps the channel open while it waits for room.
  async::spawn([](async::Sender<int> tx, std::atomic<int>& result) -> Task<void> {
    result = co_await tx.send(2) ? 1 : 0;
  }(tx, result));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result, -1) << "must wait while the channel is full";
  EXPECT_EQ(rx.try_receive(), 1);
  // The wait is polled for up to 200 times 5 ms, so 1 s, for the spawned sender to resume.
  for (int i = 0; i < 200 && result == -1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rx.try_receive(), 2);

  tx.try_send(3);
  result = -1;
  async::spawn([](async::Sender<int> tx, std::atomic<int>& result) -> Task<void> {
    result = co_await tx.send(4) ? 1 : 0;
  }(tx, result));
  std::this_thread::sleep_for(50ms);
  // The sender is blocked on a full channel, and dropping the receiver must wake it with false.
  rx.reset();
  for (int i = 0; i < 200 && result == -1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result, 0) << "a closed channel wakes a waiting sender with failure";
}

TEST(Channel, QueuedRepliesAreDroppedWhenReceiverGoes) {
  // A request carrying a reply sender, queued to a receiver that goes away:
  // the requester's wait ends with "no answer" instead of hanging.
  using Reply = async::OneshotSender<int>;
  auto [tx, rx] = async::channel<Reply>(4);
  auto [reply_tx, reply_rx] = async::oneshot<int>();
  ASSERT_EQ(tx.try_send(std::move(reply_tx)), async::SendResult::Sent);
  // Dropping the receiver destroys the queued reply sender, so the oneshot reports no answer
  // instead of hanging.
  rx.reset();
  EXPECT_EQ(run(reply_rx.receive()), std::nullopt);
}

TEST(Channel, BlockingReceiveTimesOutAndSeesClose) {
  auto [tx, rx] = async::channel<int>(1);
  bool finished = true;
  // A timeout leaves the finished flag false, because a sender still exists.
  EXPECT_EQ(rx.receive_blocking_for(20ms, finished), std::nullopt);
  EXPECT_FALSE(finished);
  // The sender is moved into the thread, so once the thread ends no sender is left and the
  // receiver can see the end.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.try_send(5);
  });
  EXPECT_EQ(rx.receive_blocking_for(5s, finished), 5);
  t.join();
  EXPECT_EQ(rx.receive_blocking_for(5s, finished), std::nullopt);
  EXPECT_TRUE(finished);
}

TEST(Channel, ManyProducersLoseNothing) {
  // Four producers each send 2000 distinct values, p*2000+i, for 8000 in all. The capacity of 8
  // makes the producers wait often.
  constexpr int kProducers = 4, kEach = 2000;
  auto [tx, rx] = async::channel<int>(8);
  for (int p = 0; p < kProducers; ++p)
    async::spawn([](int p, async::Sender<int> tx) -> Task<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(p * kEach + i);
    }(p, tx));
  // Only the producers' copies of the sender remain, so the receive loop ends once all of them
  // finish.
  tx.reset();
  std::set<int> got;
  run([](async::Receiver<int>& rx, std::set<int>& got) -> Task<void> {
    for (;;) {
      auto v = co_await rx.receive();
      if (!v) break;
      got.insert(*v);
    }
  }(rx, got));
  // Every value is distinct, so a set size of 8000 shows that each value arrived.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
}

TEST(Oneshot, DroppedSenderMeansNoAnswer) {
  auto [tx, rx] = async::oneshot<int>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(rx.receive()), std::nullopt);
  auto [tx2, rx2] = async::oneshot<int>();
  EXPECT_TRUE(tx2.send(9));
  EXPECT_EQ(run(rx2.receive()), 9);
  auto [tx3, rx3] = async::oneshot<int>();
  { auto gone = std::move(rx3); }
  // With the receiver gone, send returns false.
  EXPECT_FALSE(tx3.send(1));
}

TEST(Watch, ReaderNeverMissesNewestAndEndsAfterUnseenValues) {
  auto [tx, rx] = async::watch<int>(0);
  // The clone is taken before any send, so it still has version 0 as its seen version.
  auto clone = rx;
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 2) << "a slow reader skips to the newest value";
  tx.send(3);
  tx.reset();
  // After the sender is dropped, the unseen value 3 is still reported once before the end.
  EXPECT_TRUE(run(rx.changed())) << "the last value is seen before the end";
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(run(rx.changed()));
  EXPECT_TRUE(clone.has_changed()) << "a clone keeps its own seen version";
}

TEST(Watch, WaitingReaderWakesOnSend) {
  auto [tx, rx] = async::watch<int>(0);
  std::thread t([tx = tx]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(5);
  });
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), 5);
  t.join();
}

TEST(Notify, StoresAtMostOnePermit) {
  async::Notify n;
  // Two notifies with no waiter store only one permit.
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
  n.notify_one();
  run(n.wait());  // completes at once with the stored permit
  // Without a permit, wait_until returns false at the deadline.
  EXPECT_FALSE(run(n.wait_until(async::Clock::now() + 20ms)));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    n.notify_one();
  });
  EXPECT_TRUE(run(n.wait_until(async::Clock::now() + 5s)));
  t.join();
}

// A notification landing around the deadline is either reported or left as
// the permit; run many times so the two arrive together often.
TEST(Notify, ANotificationAtTheDeadlineIsNeverLost) {
  int lost = 0;
  // Each run is notified close to a 300 µs deadline. A notification is lost only if wait_until
  // reports no notification and no permit is left behind.
  for (int i = 0; i < 2000; ++i) {
    async::Notify n;
    const auto deadline = async::Clock::now() + 300us;
    // The jitter spans -100 to +99 µs. For example, i = 1 gives 37 - 100 = -63 µs, so that notify
    // comes just before the deadline.
    const auto jitter = std::chrono::microseconds((i * 37) % 200) - 100us;
    std::thread t([&] {
      while (async::Clock::now() < deadline + jitter) {
      }
      n.notify_one();
    });
    const bool notified = run(n.wait_until(deadline));
    t.join();
    if (!notified && !n.try_take()) ++lost;
  }
  EXPECT_EQ(lost, 0);
}

// A wait that loses a race (here against a timer) after the notification
// reached it hands the notification on instead of swallowing it.
TEST(Notify, ACancelledWaitHandsItsNotificationOn) {
  using namespace boost::asio::experimental::awaitable_operators;
  int lost = 0;
  for (int i = 0; i < 500; ++i) {
    async::Notify n;
    const auto when = async::Clock::now() + 300us + std::chrono::microseconds(i % 100);
    std::thread t([&] {
      while (async::Clock::now() < when) {
      }
      n.notify_one();
    });
    auto raced = [&]() -> Task<bool> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
      // The || operator cancels whichever wait loses. A notification taken by the cancelled wait
      // must be left behind as the permit.
      auto r = co_await (n.wait() || timer.async_wait(boost::asio::use_awaitable));
      co_return r.index() == 0;
    };
    const bool woke = run(raced());
    t.join();
    if (!woke && !n.try_take()) ++lost;
  }
  EXPECT_EQ(lost, 0);
}

// poll_sources calls each source once, in cyclic order from a random start. Over 200 runs all
// three starts must appear.
TEST(Poll, VisitsEverySourceOnceFromARandomStart) {
  enum class Source { A, B, C, Count };
  std::set<int> starts;
  for (int i = 0; i < 200; ++i) {
    std::vector<Source> order;
    auto poll = [&](Source s) -> std::optional<int> {
      order.push_back(s);
      return std::nullopt;
    };
    EXPECT_FALSE(async::poll_sources<Source>(poll).has_value());
    ASSERT_EQ(order.size(), 3u);
    const int first = static_cast<int>(order[0]);
    // A start of 2, for example, gives the order 2, 0, 1.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(static_cast<int>(order[k]), (first + k) % 3);
    starts.insert(first);
  }
  EXPECT_EQ(starts.size(), 3u);
  // The first ready source wins; the sources after it are not touched.
  int touched = 0;
  auto ready_b = [&](Source s) -> std::optional<Source> {
    ++touched;
    return s == Source::B ? std::optional(s) : std::nullopt;
  };
  // B is returned as soon as it is polled, so at most three sources are touched.
  EXPECT_EQ(async::poll_sources<Source>(ready_b), Source::B);
  EXPECT_LE(touched, 3);
}

TEST(Poll, NextReadyWaitsForTheWakeUpOrTheDeadline) {
  enum class Source { Flag, Count };
  async::Notify wake;
  std::atomic<bool> flag{false};
  // The flag is read and cleared in one step, so a set flag yields exactly one ready result.
  auto poll = [&](Source) -> std::optional<int> {
    if (flag.exchange(false)) return 1;
    return std::nullopt;
  };
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
    wake.notify_one();
  });
  // next_ready polls, finds nothing, then waits for the wake notification and polls again.
  EXPECT_EQ(run(async::next_ready<Source>(wake, poll)), 1);
  t.join();
  // A deadline alone brings the next poll.
  const auto due = async::Clock::now() + 20ms;
  auto timed = [&](Source) -> std::optional<int> {
    if (async::Clock::now() >= due) return 2;
    return std::nullopt;
  };
  auto deadline = [&] { return due; };
  // With no notification, the deadline function alone brings the next poll, after 20 ms.
  EXPECT_EQ(run(async::next_ready<Source>(wake, timed, deadline)), 2);
}

TEST(CancellationToken, TreeSemantics) {
  async::CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  { auto dropped = root.child(); }  // dropping does not cancel, and the child leaves its parent
  EXPECT_FALSE(root.is_cancelled());
  int calls = 0;
  auto reg = grandchild.on_cancel([&] { ++calls; });
  {
    // The registration is destroyed at once, which removes its callback, so calls stays 1 and does
    // not become 101.
    auto removed = child.on_cancel([&] { calls += 100; });
  }
  // Cancelling a child reaches its own children as well, so the grandchild's callback runs.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled()) << "cancelling a child leaves the parent alone";
  EXPECT_EQ(calls, 1);
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
  // This returns at once, because the token is already cancelled.
  run(root.cancelled());
}

TEST(CancellationToken, WaiterWakesFromAnotherThread) {
  async::CancellationToken t;
  std::thread c([t] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  // The 5 s passed to run bounds the wait in case the cancel never arrives.
  run(t.cancelled(), 5s);
  EXPECT_TRUE(t.is_cancelled());  // woken by the cancel, not before it
  c.join();
}

TEST(TaskSet, CountsUntilJoinedAndReportsFailures) {
  async::TaskSet set;
  async::CancellationToken gate;
  // This task finishes only when the gate is cancelled, so the throwing task is joined first.
  set.spawn([](async::CancellationToken gate) -> Task<void> { co_await gate.cancelled(); }(gate));
  set.spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  EXPECT_EQ(set.size(), 2u);
  auto first = run(set.join_next());
  ASSERT_TRUE(first.has_value());
  // join_next gives false for a task that threw, true for one that finished, and nullopt when the
  // set is empty.
  EXPECT_FALSE(*first) << "a task that threw is reported as failed";
  EXPECT_EQ(set.size(), 1u);
  gate.cancel();
  EXPECT_EQ(run(set.join_next()), std::optional<bool>(true));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(run(set.join_next()), std::nullopt);
}

TEST(SpawnBlocking, ReturnsValueOrNothingWhenItThrows) {
  auto caller = std::this_thread::get_id();
  // The result is 42 only if the job ran on a thread other than the caller's.
  auto v = run(async::spawn_blocking([caller] { return std::this_thread::get_id() != caller ? 42 : 0; }));
  EXPECT_EQ(v, 42);
  auto bad = run(async::spawn_blocking([]() -> int { throw std::runtime_error("x"); }));
  EXPECT_FALSE(bad.has_value());
  // A job returning void still yields an optional with a value, which tells success apart from a
  // throw.
  auto none = run(async::spawn_blocking([] {}));
  EXPECT_TRUE(none.has_value());
}

TEST(RunOnThread, ReturnsTheJobsResultOrNothingWhenItThrows) {
  const auto caller = std::this_thread::get_id();
  auto v = run(async::run_on_thread("kelm-test",
                                    [caller](const auto&) { return std::this_thread::get_id() != caller ? 42 : 0; }));
  EXPECT_EQ(v, 42);
  auto bad = run(async::run_on_thread("kelm-test", [](const auto&) -> int { throw std::runtime_error("x"); }));
  EXPECT_FALSE(bad.has_value());
}

// Cancelling the caller fires the job's interrupt, and the caller resumes
// only after the job has returned, so the job may use what the caller owns.
TEST(RunOnThread, CancellationInterruptsTheJobAndWaitsForIt) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::atomic<bool> job_done{false};
  bool done_when_resumed = false;
  run([&]() -> async::Task<void> {
    // The job ignores everything but the interrupt, and keeps working 50 ms after it fires.
    auto job = [&](const std::shared_ptr<kelm::platform::system::Interrupt>& interrupt) {
      while (!interrupt->fired()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);  // still working after the interrupt
      job_done = true;
      return 1;
    };
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
    auto r =
        co_await (async::run_on_thread("kelm-test", std::move(job)) || timer.async_wait(boost::asio::use_awaitable));
    // The 50 ms timer wins the race, which cancels the job's caller.
    EXPECT_EQ(r.index(), 1u);
    done_when_resumed = job_done;
  }());
  // The caller resumed only after the job had finished, even though it lost the race.
  EXPECT_TRUE(done_when_resumed);
}

TEST(Ticker, FirstTickAtOnceThenSkipsMissedTicks) {
  auto t0 = async::Clock::now();
  // A 1 s period starting at t0; the first tick is due at once.
  async::Ticker t(1s, t0);
  EXPECT_TRUE(t.try_tick(t0));
  EXPECT_FALSE(t.try_tick(t0 + 500ms));
  // At 3.5 s three periods are due, but only one tick is given, and the next deadline moves to the
  // following whole period, t0 + 4 s.
  EXPECT_TRUE(t.try_tick(t0 + 3500ms));  // three periods late: one tick
  EXPECT_FALSE(t.try_tick(t0 + 3600ms));
  EXPECT_EQ(t.deadline(), t0 + 4s);
}

TEST(Timing, ScalesEveryDuration) {
  async::Timing t;
  // Scaling down by 10 gives 12 s and 20 ms, so the defaults are 120 s and 200 ms.
  auto s = t.scaled_down(10);
  EXPECT_EQ(s.pairing_limit, std::chrono::seconds(12));
  EXPECT_EQ(s.clipboard_poll, std::chrono::milliseconds(20));
  // kTimingFields holds pointers to members. Each scaled field times 10 gives back its original
  // value, so every default divides by 10 exactly.
  for (auto field : async::kTimingFields) EXPECT_EQ(s.*field * 10, t.*field);
}
