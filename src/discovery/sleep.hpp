#pragma once

#include "platform/async/timing.hpp"
#include "platform/async/token.hpp"

namespace kelm::discovery {

// Waits `duration`, or less when `token` fires first.
platform::async::Task<void> sleep_unless_cancelled(platform::async::Duration duration,
                                                   platform::async::CancellationToken token);

}  // namespace kelm::discovery
