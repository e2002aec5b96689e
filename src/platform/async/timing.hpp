#pragma once

#include <chrono>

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

const Timing& timing();
// For tests only; call before anything reads the timing.
void set_timing(const Timing& t);

}  // namespace kelm::platform::async
