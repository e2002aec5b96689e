#include "platform/async/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace kelm::platform::async {

// A waiter parks on a timer that expires at its deadline; waking it cancels
// the timer on the waiter's own executor (a strand), so the timer is only
// ever touched from there. `notified` is decided under the lock, so a timer
// that expires while a notification lands cannot lose it.
struct Notify::Waiter {
  asio::any_io_executor ex;
  std::shared_ptr<asio::steady_timer> timer;
  bool done = false;      // out of the queue
  bool notified = false;  // it took the notification
};

std::shared_ptr<Notify::Waiter> Notify::release_locked() {
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->done) continue;
    w->done = true;
    w->notified = true;
    return w;
  }
  permit_ = true;
  return nullptr;
}

void Notify::wake(const std::shared_ptr<Waiter>& w) {
  if (w) asio::post(w->ex, [t = w->timer] { t->cancel(); });
}

void Notify::notify_one() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(m_);
    w = release_locked();
  }
  wake(w);
}

bool Notify::try_take() {
  std::lock_guard lock(m_);
  return std::exchange(permit_, false);
}

Task<bool> Notify::park(std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(m_);
    if (std::exchange(permit_, false)) co_return true;
    w->ex = ex;
    w->timer = std::make_shared<asio::steady_timer>(ex, deadline);
    waiters_.push_back(w);
  }
  co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  const bool abandoned = state.cancelled() != asio::cancellation_type::none;
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(m_);
    if (!w->done) {
      // The deadline passed, or the wait was cancelled: nothing was taken.
      w->done = true;
      waiters_.remove(w);
      co_return false;
    }
    if (!abandoned) co_return true;
    // Notified, but whoever waited has moved on: pass the notification on.
    next = release_locked();
  }
  wake(next);
  co_return false;
}

Task<void> Notify::wait() { (void)co_await park(std::chrono::steady_clock::time_point::max()); }

Task<bool> Notify::wait_until(std::chrono::steady_clock::time_point deadline) { co_return co_await park(deadline); }

void Observers::add(const Waker& w) {
  std::lock_guard lock(m_);
  for (auto& o : list_)
    if (!o.owner_before(w) && !w.owner_before(o)) return;
  std::erase_if(list_, [](auto& o) { return o.expired(); });
  list_.push_back(w);
}

void Observers::notify_all() {
  std::vector<Waker> live;
  {
    std::lock_guard lock(m_);
    for (auto& o : list_)
      if (auto w = o.lock()) live.push_back(std::move(w));
  }
  for (auto& w : live) w->notify_one();
}

}  // namespace kelm::platform::async
