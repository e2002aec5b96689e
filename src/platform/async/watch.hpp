#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/async/notify.hpp"

namespace kelm::platform::async {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::shared_mutex m;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  Observers changed;
};
}  // namespace detail

// Holds the latest value. A reader never misses the newest value; it is told
// the publisher has gone only after it has taken every unseen value.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) { attach(); }
  WatchSender(const WatchSender& o) : s_(o.s_) { attach(); }
  WatchSender(WatchSender&& o) noexcept : s_(std::move(o.s_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~WatchSender() { reset(); }

  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    {
      std::unique_lock lock(s->m);
      --s->senders;
    }
    s->changed.notify_all();
  }

  // Replaces the value and wakes every reader; works with or without readers.
  void send(T v) {
    {
      std::unique_lock lock(s_->m);
      s_->value = std::move(v);
      ++s_->version;
    }
    s_->changed.notify_all();
  }

  // Calls f with the current value under read access.
  template <class F>
  auto with_value(F&& f) const {
    std::shared_lock lock(s_->m);
    return f(static_cast<const T&>(s_->value));
  }

  T borrow() const {
    std::shared_lock lock(s_->m);
    return s_->value;
  }

 private:
  void attach() {
    if (!s_) return;
    std::unique_lock lock(s_->m);
    ++s_->senders;
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::shared_lock lock(s_->m);
    seen_ = s_->version;
  }
  // Copies keep the seen version of the original.
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::shared_lock lock(s_->m);
    return s_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::shared_lock lock(s_->m);
    seen_ = s_->version;
    return s_->value;
  }

  bool has_changed() const {
    std::shared_lock lock(s_->m);
    return s_->version != seen_;
  }

  bool sender_alive() const {
    std::shared_lock lock(s_->m);
    return s_->senders > 0;
  }

  void subscribe(const Waker& w) { s_->changed.add(w); }

  // Waits for a value not seen yet and marks it seen; false when the
  // publisher has gone and nothing unseen is left.
  Task<bool> changed() {
    auto waker = std::make_shared<Notify>();
    subscribe(waker);
    for (;;) {
      {
        std::shared_lock lock(s_->m);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->senders == 0) co_return false;
      }
      co_await waker->wait();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(s);
  WatchReceiver<T> rx(s);
  return {std::move(tx), std::move(rx)};
}

}  // namespace kelm::platform::async
