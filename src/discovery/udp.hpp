#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/candidate.hpp"
#include "discovery/discovery.hpp"

namespace kelm::discovery {

inline constexpr std::uint16_t kUdpPort = 38420;
// A datagram longer than this is dropped unread.
inline constexpr std::size_t kMaxDatagram = 2048;
// Distinct senders handled per broadcast period.
inline constexpr std::size_t kMaxSendersPerPeriod = 128;

// The compact JSON text of an advertisement, keys in their fixed order.
std::string write_advertisement(const Advertisement& advertisement);

// One datagram's bytes as an advertisement: an object with exactly the five
// keys (any order) or an array of the five values; nullopt otherwise.
std::optional<Advertisement> read_advertisement(std::string_view bytes);

// The destinations of one round of broadcasts: each interface's subnet
// broadcast address, in list order, one per interface.
std::vector<interfaces::Ipv4> broadcast_targets(const std::vector<interfaces::LanInterface>& interfaces);

// One attempt with one socket bound to 0.0.0.0:38420: broadcasts a request
// every period, answers requests, reports every accepted advertisement.
// Ends without error on cancellation, a closed channel or an empty list;
// error 3 when the socket cannot be set up or fails, 8 when the
// advertisement cannot be written.
platform::async::Task<error::Status> run_udp_once(IdentityRef identity,
                                                  std::vector<interfaces::LanInterface> interfaces, EventSender sender,
                                                  platform::async::CancellationToken token, std::uint16_t port);

// UDP discovery for one generation: attempts until cancelled, reporting a
// failed attempt as Limited and pausing between attempts. Never fails.
platform::async::Task<error::Status> run_udp(IdentityRef identity, std::vector<interfaces::LanInterface> interfaces,
                                             EventSender sender, platform::async::CancellationToken token,
                                             std::uint16_t port);

}  // namespace kelm::discovery
