/*
 * Keeps the one process-wide Timing that timing() reads and set_timing() replaces.
 */
#include "platform/async/timing.hpp"

#include <atomic>

namespace kelm::platform::async {
namespace {
Timing g_timing;
}

Timing Timing::scaled_down(double factor) const {
  Timing t = *this;
  for (Duration Timing::*field : kTimingFields) {
    Duration& d = t.*field;
    // Divides in double ticks, then truncates: with nanosecond ticks, 1 s over 3 gives 333333333
    // ns.
    d = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(d.count() / factor));
  }
  return t;
}

const Timing& timing() { return g_timing; }
void set_timing(const Timing& t) { g_timing = t; }

}  // namespace kelm::platform::async
