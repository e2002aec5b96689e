#pragma once

// The receiving side's argument record, apart from the rest of transport:
// the bulk stream below writes through it, so it may include only what lies
// below the stream.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "files/transport/events.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/token.hpp"
#include "platform/ip/ip.hpp"
#include "security/identity/identity.hpp"

namespace kelm::files::transport {

using platform::ip::Ipv4;

// What the receiving side is given for one accepted offer.
struct Destination {
  std::string device_id;   // the offering peer
  std::string generation;  // of the session that carried the offer
  std::filesystem::path cache_dir;
  std::shared_ptr<const security::identity::Identity> identity;
  platform::async::Sender<FileEvent> events;
  platform::async::CancellationToken token;  // the transfer's
  std::uint64_t epoch = 0;
  Ipv4 address{};
};

}  // namespace kelm::files::transport
