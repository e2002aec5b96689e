#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async/notify.hpp"

namespace kelm::platform::async {

// Tasks without result. size() counts every task not yet taken out with
// try_join_next, finished or not.
class TaskSet {
 public:
  TaskSet();
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) noexcept = default;

  // How a task ended: normally, or with an exception, described.
  struct Finished {
    bool ok = true;
    std::string failure;
  };

  void spawn(Task<void> task);
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // A finished task: true when it ended normally, false when it threw.
  std::optional<bool> try_join_next();
  // The same with what a failed task threw.
  std::optional<Finished> try_take_finished();
  // Waits for the next finished task; nullopt when the set is empty.
  Task<std::optional<bool>> join_next();
  void subscribe(const Waker& w);

 private:
  struct State {
    mutable std::mutex m;
    std::size_t running = 0;
    std::deque<Finished> finished;
    Observers observers;
  };
  std::shared_ptr<State> s_;
};

}  // namespace kelm::platform::async
