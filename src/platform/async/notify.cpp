#include "platform/async/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace kelm::platform::async {

// A waiter parks on a timer that never expires; waking it cancels the timer
// on the waiter's own executor (a strand), so the timer is only ever touched
// from there.
struct Notify::Waiter {
  asio::any_io_executor ex;
  std::shared_ptr<asio::steady_timer> timer;
  bool done = false;
};

void Notify::notify_one() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(m_);
    while (!waiters_.empty()) {
      w = std::move(waiters_.front());
      waiters_.pop_front();
      if (!w->done) break;
      w.reset();
    }
    if (!w) {
      permit_ = true;
      return;
    }
    w->done = true;
  }
  asio::post(w->ex, [t = w->timer] { t->cancel(); });
}

bool Notify::try_take() {
  std::lock_guard lock(m_);
  return std::exchange(permit_, false);
}

Task<void> Notify::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(m_);
    if (std::exchange(permit_, false)) co_return;
    w->ex = ex;
    w->timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    waiters_.push_back(w);
  }
  co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(m_);
  if (!w->done) {
    // Cancelled from outside (a race with a timer): leave the queue.
    w->done = true;
    waiters_.remove(w);
  }
}

Task<bool> Notify::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (try_take()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (wait() || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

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
