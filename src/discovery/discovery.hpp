#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "discovery/candidate.hpp"
#include "discovery/interfaces/interfaces.hpp"
#include "error/error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/token.hpp"

namespace kelm::security::identity {
struct Identity;
}

namespace kelm::discovery {

inline constexpr std::string_view kLogTarget = "brackenmoor_kelm::discovery";

using IdentityRef = std::shared_ptr<const security::identity::Identity>;
using EventSender = platform::async::Sender<DiscoveryEvent>;

// One way of finding peers (UDP broadcast, DNS-SD), run for one generation of
// discovery: it advertises `identity` with the session `port` on the given
// eligible interfaces, sends what it finds through `sender`, and ends once
// `token` is cancelled. Its result is not used by the supervisor.
using DiscoveryTask = std::function<platform::async::Task<error::Status>(
    IdentityRef identity, std::vector<interfaces::LanInterface> interfaces, EventSender sender,
    platform::async::CancellationToken token, std::uint16_t port)>;

// Which ways of finding peers the supervisor runs; an empty one is off.
struct Options {
  DiscoveryTask udp;   // run_udp unless switched off
  DiscoveryTask mdns;  // run_mdns unless switched off
  Options();
};

// Sends one event, waiting for room; false when `token` fired first or the
// channel is closed (the event is then dropped). Every producer of discovery
// events goes through here.
platform::async::Task<bool> deliver(EventSender& sender, platform::async::CancellationToken token,
                                    DiscoveryEvent event);

// The supervisor: watches the interfaces, runs every enabled way of finding
// peers, and restarts them all (300 ms after stopping them) whenever
// `changed` or `restart` is signalled; an interface change is reported as
// NetworkChanged first. Ends when `token` is cancelled, after the tasks and
// the interface watcher have ended.
platform::async::Task<void> run(IdentityRef identity, EventSender sender,
                                std::shared_ptr<platform::async::Notify> changed,
                                std::shared_ptr<platform::async::Notify> restart,
                                platform::async::CancellationToken token, std::uint16_t port, Options options = {});

}  // namespace kelm::discovery
