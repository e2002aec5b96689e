#pragma once

#include "platform/async/timing.hpp"

namespace kelm::platform::async {

// A periodic tick that is polled. Missed ticks are skipped: after a delay the
// next tick is due at the next multiple of the period. The first tick is due
// at once.
class Ticker {
 public:
  explicit Ticker(Duration period, Clock::time_point start = Clock::now()) : period_(period), next_(start) {}
  bool try_tick(Clock::time_point now = Clock::now()) {
    if (now < next_) return false;
    auto late = now - next_;
    next_ += period_ * (late / period_ + 1);
    return true;
  }
  Clock::time_point deadline() const { return next_; }

 private:
  Duration period_;
  Clock::time_point next_;
};

}  // namespace kelm::platform::async
