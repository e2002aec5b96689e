#include "platform/async/timing.hpp"

#include <atomic>

namespace kelm::platform::async {
namespace {
Timing g_timing;
}

Timing Timing::scaled_down(double factor) const {
  Timing t = *this;
  for (Duration* d : {&t.tick,
                      &t.hourly,
                      &t.connect_address,
                      &t.dial,
                      &t.discovered_expiry,
                      &t.stranger_expiry,
                      &t.status_progress,
                      &t.status_ready,
                      &t.status_failure,
                      &t.clipboard_poll,
                      &t.network_poll,
                      &t.discovery_restart,
                      &t.pairing_limit,
                      &t.idle_limit,
                      &t.silence_limit,
                      &t.send_limit,
                      &t.handshake_step,
                      &t.keepalive,
                      &t.retry_unit,
                      &t.udp_broadcast,
                      &t.udp_retry,
                      &t.mdns_redeliver,
                      &t.mdns_shutdown,
                      &t.offer_accept,
                      &t.file_progress})
    *d = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(d->count() / factor));
  return t;
}

const Timing& timing() { return g_timing; }
void set_timing(const Timing& t) { g_timing = t; }

}  // namespace kelm::platform::async
