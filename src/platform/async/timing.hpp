#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>

namespace kelm::platform::async {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::steady_clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every duration the system waits for, in one place so tests can scale them.
struct Timing {
  Duration tick = seconds(1);                   // runtime's one-second ticker
  Duration hourly = seconds(3600);              // runtime's hourly ticker
  Duration connect_address = seconds(5);        // typed-address TCP connect
  Duration dial = seconds(10);                  // dial of a known device
  Duration discovered_expiry = seconds(15);     // "discovered" turns "offline"
  Duration stranger_expiry = seconds(60);       // unseen untrusted peer forgotten
  Duration status_progress = seconds(30);       // file progress text
  Duration status_ready = seconds(6);           // "Ready to paste"
  Duration status_failure = seconds(8);         // file failure sentence
  Duration clipboard_poll = milliseconds(200);  // pasteboard poll period
  Duration network_poll = seconds(2);           // interface watcher
  Duration discovery_restart = milliseconds(300);
  Duration pairing_limit = seconds(120);
  Duration idle_limit = seconds(30);
  Duration silence_limit = seconds(15);
  Duration send_limit = seconds(10);
  Duration handshake_step = seconds(10);
  Duration keepalive = seconds(5);             // ping period of a paired session
  Duration retry_unit = seconds(1);            // reconnection back-off unit
  Duration udp_broadcast = seconds(2);         // UDP discovery request period
  Duration udp_retry = seconds(3);             // pause between UDP discovery attempts
  Duration mdns_redeliver = seconds(5);        // DNS-SD candidates reported again
  Duration mdns_shutdown = seconds(2);         // wait for the DNS-SD daemon to confirm its stop
  Duration offer_accept = seconds(120);        // a file offer waits this long for its peer
  Duration file_progress = milliseconds(200);  // least time between two file progress events

  // Every duration divided by `factor` (tests run faster clocks).
  Timing scaled_down(double factor) const;
};

// Every field of Timing, once each: what scaled_down scales. A duration added
// above and not here fails the assertions below.
inline constexpr Duration Timing::*kTimingFields[] = {
    &Timing::tick,
    &Timing::hourly,
    &Timing::connect_address,
    &Timing::dial,
    &Timing::discovered_expiry,
    &Timing::stranger_expiry,
    &Timing::status_progress,
    &Timing::status_ready,
    &Timing::status_failure,
    &Timing::clipboard_poll,
    &Timing::network_poll,
    &Timing::discovery_restart,
    &Timing::pairing_limit,
    &Timing::idle_limit,
    &Timing::silence_limit,
    &Timing::send_limit,
    &Timing::handshake_step,
    &Timing::keepalive,
    &Timing::retry_unit,
    &Timing::udp_broadcast,
    &Timing::udp_retry,
    &Timing::mdns_redeliver,
    &Timing::mdns_shutdown,
    &Timing::offer_accept,
    &Timing::file_progress,
};

namespace detail {
template <std::size_t N>
constexpr bool each_once(const Duration Timing::*const (&fields)[N]) {
  for (std::size_t i = 0; i < std::size(fields); ++i)
    for (std::size_t j = i + 1; j < std::size(fields); ++j)
      if (fields[i] == fields[j]) return false;
  return true;
}
}  // namespace detail

static_assert(sizeof(Timing) == std::size(kTimingFields) * sizeof(Duration),
              "every field of Timing is a duration listed in kTimingFields");
static_assert(detail::each_once(kTimingFields), "kTimingFields names a field twice");

const Timing& timing();
// For tests only; call before anything reads the timing.
void set_timing(const Timing& t);

}  // namespace kelm::platform::async
