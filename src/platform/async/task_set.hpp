#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/notify.hpp"

namespace kelm::platform::async {

// Tasks without result. size() counts every task not yet taken out with
// try_join_next, finished or not.
class TaskSet {
 public:
  TaskSet();
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) noexcept = default;

  void spawn(Task<void> task);
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // A finished task: true when it ended normally, false when it threw.
  std::optional<bool> try_join_next();
  // Waits for the next finished task; nullopt when the set is empty.
  Task<std::optional<bool>> join_next();
  void subscribe(const Waker& w);

 private:
  struct State {
    mutable std::mutex m;
    std::size_t running = 0;
    std::deque<bool> finished;
    Observers observers;
  };
  std::shared_ptr<State> s_;
};

}  // namespace kelm::platform::async
