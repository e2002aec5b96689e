/*
 * Runs each task on a strand of its own; its completion handler, holding the shared State, turns
 * the outcome into a Finished entry, decrements running and wakes subscribed observers outside the
 * lock. join_next polls with try_join_next and sleeps on its own Notify between polls.
 */
#include "platform/async/task_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace kelm::platform::async {

TaskSet::TaskSet() : s_(std::make_shared<State>()) {}

void TaskSet::spawn(Task<void> task) {
  {
    std::lock_guard lock(s_->m);
    // Counted before co_spawn, so a task that finishes at once never takes running below zero.
    ++s_->running;
  }
  asio::co_spawn(new_strand(), std::move(task), [s = s_](std::exception_ptr e) {
    Finished f;
    if (e) {
      f.ok = false;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        f.failure = x.what();
      } catch (...) {
        f.failure = "an exception that is not a std::exception";
      }
    }
    {
      std::lock_guard lock(s->m);
      --s->running;
      s->finished.push_back(std::move(f));
    }
    s->observers.notify_all();
  });
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(s_->m);
  return s_->running + s_->finished.size();
}

std::optional<TaskSet::Finished> TaskSet::try_take_finished() {
  std::lock_guard lock(s_->m);
  if (s_->finished.empty()) return std::nullopt;
  Finished f = std::move(s_->finished.front());
  s_->finished.pop_front();
  return f;
}

std::optional<bool> TaskSet::try_join_next() {
  auto f = try_take_finished();
  if (!f) return std::nullopt;
  return f->ok;
}

Task<std::optional<bool>> TaskSet::join_next() {
  auto waker = std::make_shared<Notify>();
  // Subscribing before the first poll means a completion landing between the poll and the wait
  // leaves a permit instead of being missed.
  subscribe(waker);
  for (;;) {
    if (auto r = try_join_next()) co_return r;
    if (empty()) co_return std::nullopt;
    co_await waker->wait();
  }
}

void TaskSet::subscribe(const Waker& w) { s_->observers.add(w); }

}  // namespace kelm::platform::async
