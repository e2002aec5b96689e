#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/async/executor.hpp"

namespace kelm::platform::async {

// Wakes one waiter, or stores one permit for the next wait when nobody waits.
// Thread-safe; notify() may be called from any thread.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Takes the stored permit without waiting.
  bool try_take();
  // Completes when notified (or at once with a stored permit). Supports
  // per-operation cancellation; a notification that reaches a wait being
  // cancelled is handed on (to the next waiter, or stored as the permit).
  Task<void> wait();
  // Waits until notified or the deadline passes; true when notified. A
  // notification is never lost: one that lands at the deadline is reported.
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Waiter;
  Task<bool> park(std::chrono::steady_clock::time_point deadline);
  // Under the lock: the waiter to wake (already marked), or null when the
  // permit was stored instead.
  std::shared_ptr<Waiter> release_locked();
  static void wake(const std::shared_ptr<Waiter>& w);
  std::mutex m_;
  bool permit_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

using Waker = std::shared_ptr<Notify>;

// A list of wakers a source signals when it changes. Sources hold weak
// references, so an observer that has gone away is simply skipped.
class Observers {
 public:
  void add(const Waker& w);
  void notify_all();

 private:
  std::mutex m_;
  std::vector<std::weak_ptr<Notify>> list_;
};

}  // namespace kelm::platform::async
