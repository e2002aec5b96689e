#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "error/error.hpp"
#include "platform/log/log.hpp"
#include "platform/system/failure.hpp"

// The two threads of one transfer and what passes between them.
namespace kelm::files::stream::detail {

inline constexpr std::string_view kLogTarget = "brackenmoor_kelm::files::stream";

// Logs the exception being handled as a failed blocking task and gives
// `code`, the error the transfer then ends with. Call inside a catch block.
inline error::KelmError blocking_failure(error::KelmError code) {
  platform::log::warning(kLogTarget, "Blocking task failed", {{"failure", platform::system::current_failure()}});
  return code;
}

// Batches handed from a producing thread to a consuming one, in order. A
// fixed set of buffers goes round (full ones forward, used ones back), so
// nothing is allocated per batch and at most `buffers` batches are in memory.
// Either side closes it when it stops, which wakes the other: the producer
// then gets no more buffers, the consumer gets what was queued before the
// close and then nothing.
template <class T>
class Handoff {
 public:
  explicit Handoff(std::size_t buffers) {
    for (std::size_t i = 0; i < buffers; ++i) free_.push_back(std::make_unique<T>());
  }

  // A buffer to fill; nullptr once closed.
  std::unique_ptr<T> take_free() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || !free_.empty(); });
    if (closed_) return nullptr;
    auto b = std::move(free_.front());
    free_.pop_front();
    return b;
  }

  // Queues a filled buffer for the consumer.
  void give_full(std::unique_ptr<T> b) {
    {
      std::lock_guard lock(m_);
      if (closed_) return;
      full_.push_back(std::move(b));
    }
    cv_.notify_all();
  }

  // The next filled buffer; nullptr once closed with none queued.
  std::unique_ptr<T> take_full() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || !full_.empty(); });
    if (full_.empty()) return nullptr;
    auto b = std::move(full_.front());
    full_.pop_front();
    return b;
  }

  // Returns a consumed buffer for reuse.
  void give_free(std::unique_ptr<T> b) {
    {
      std::lock_guard lock(m_);
      free_.push_back(std::move(b));
    }
    cv_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<T>> free_, full_;
  bool closed_ = false;
};

// The second thread of a transfer, on the other end of `handoff` from the
// transfer's own thread. Whichever of the two stops first closes the handoff,
// so the other cannot wait on it for ever; however the transfer's thread
// leaves the scope, the helper is joined. Throws like std::thread when no
// thread can be started.
template <class T>
class Helper {
 public:
  template <class F>
  Helper(Handoff<T>& handoff, const char* name, F f)
      : handoff_(handoff), thread_([&handoff, name, f = std::move(f)]() mutable {
          ::pthread_setname_np(::pthread_self(), name);
          try {
            f();
          } catch (...) {
            // The other side then finds the handoff closed with nothing in it.
            (void)blocking_failure(error::KelmError::InvalidState);
          }
          handoff.close();
        }) {}
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    handoff_.close();
    thread_.join();
  }

 private:
  Handoff<T>& handoff_;
  std::thread thread_;
};

}  // namespace kelm::files::stream::detail
