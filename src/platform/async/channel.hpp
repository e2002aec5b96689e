#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/notify.hpp"

namespace kelm::platform::async {

enum class SendResult { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::condition_variable cv;  // for receivers on plain threads
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // no more sends accepted
  Observers readable;   // item queued or channel closed
  Observers writable;   // room made or receiver gone

  void wake_readers() {
    cv.notify_all();
    readable.notify_all();
  }
};

}  // namespace detail

template <class T>
class Receiver;

// Bounded multi-producer channel. A sender waiting for room wakes when the
// channel closes; items still queued when the receiver goes are destroyed, so
// a one-shot reply inside them reports "no answer" to whoever waits on it.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lock(s->m);
    if (--s->senders == 0) {
      s->closed = true;
      lock.unlock();
      s->wake_readers();
    }
  }

  // Queues without waiting. On failure the item is left in `item`.
  SendResult try_send(T& item) {
    if (!s_) return SendResult::Closed;
    {
      std::lock_guard lock(s_->m);
      if (s_->closed || !s_->receiver_alive) return SendResult::Closed;
      if (s_->queue.size() >= s_->capacity) return SendResult::Full;
      s_->queue.push_back(std::move(item));
    }
    s_->wake_readers();
    return SendResult::Sent;
  }
  SendResult try_send(T&& item) { return try_send(item); }

  // Waits for room; false when the channel closed first.
  Task<bool> send(T item) {
    auto waker = std::make_shared<Notify>();
    for (;;) {
      if (!s_) co_return false;
      switch (try_send(item)) {
        case SendResult::Sent: co_return true;
        case SendResult::Closed: co_return false;
        case SendResult::Full: break;
      }
      subscribe_writable(waker);
      if (has_room()) continue;
      co_await waker->wait();
    }
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->closed || !s_->receiver_alive;
  }

  // Room for one more item, or closed (a send would not wait).
  bool has_room() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->queue.size() < s_->capacity || s_->closed || !s_->receiver_alive;
  }

  // Wakes `w` whenever room is made or the channel closes.
  void subscribe_writable(const Waker& w) {
    if (s_) s_->writable.add(w);
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    std::deque<T> doomed;
    {
      std::lock_guard lock(s->m);
      s->receiver_alive = false;
      s->closed = true;
      doomed.swap(s->queue);
    }
    s->writable.notify_all();
    // `doomed` is destroyed here, outside the lock.
  }

  // Stops further sends; queued items can still be taken.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->closed = true;
    }
    s_->writable.notify_all();
  }

  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    std::optional<T> out;
    {
      std::lock_guard lock(s_->m);
      if (s_->queue.empty()) return std::nullopt;
      out.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
    }
    s_->writable.notify_all();
    return out;
  }

  // Closed (every sender gone, or closed) and nothing left to take.
  bool is_finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->closed && s_->queue.empty();
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->m);
    return s_->queue.size();
  }

  // Wakes `w` whenever an item arrives or the channel closes.
  void subscribe(const Waker& w) {
    if (s_) s_->readable.add(w);
  }

  // Waits for an item; nullopt once the channel is finished.
  Task<std::optional<T>> receive() {
    auto waker = std::make_shared<Notify>();
    subscribe(waker);
    for (;;) {
      if (auto v = try_receive()) co_return v;
      if (is_finished()) co_return std::nullopt;
      co_await waker->wait();
    }
  }

  // For plain threads: waits up to `timeout`. `finished` tells a closed,
  // empty channel apart from a timeout.
  std::optional<T> receive_blocking_for(std::chrono::steady_clock::duration timeout, bool& finished) {
    finished = false;
    if (!s_) {
      finished = true;
      return std::nullopt;
    }
    std::optional<T> out;
    {
      std::unique_lock lock(s_->m);
      s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->closed; });
      if (s_->queue.empty()) {
        finished = s_->closed;
        return std::nullopt;
      }
      out.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
    }
    s_->writable.notify_all();
    return out;
  }

  std::optional<T> receive_blocking() {
    for (;;) {
      bool finished = false;
      auto v = receive_blocking_for(std::chrono::hours(1), finished);
      if (v || finished) return v;
    }
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A one-shot reply: a channel of one item with one sender.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // False when the receiver has gone.
  bool send(T value) {
    auto s = std::move(s_);
    return s.try_send(value) == SendResult::Sent;
  }
  bool is_closed() const { return s_.is_closed(); }

 private:
  Sender<T> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> r) : r_(std::move(r)) {}
  // nullopt when the sender went away without answering.
  Task<std::optional<T>> receive() { return r_.receive(); }
  std::optional<T> try_receive() { return r_.try_receive(); }
  std::optional<T> receive_blocking() { return r_.receive_blocking(); }
  void subscribe(const Waker& w) { r_.subscribe(w); }
  bool is_finished() const { return r_.is_finished(); }

 private:
  Receiver<T> r_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace kelm::platform::async
