#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "error/error.hpp"
#include "files/transport/destination.hpp"
#include "files/transport/events.hpp"
#include "network/protocol/body.hpp"
#include "network/session/events.hpp"
#include "platform/async/cancellable.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/token.hpp"
#include "platform/ip/ip.hpp"
#include "security/identity/identity.hpp"

// The two sides of the file channel: one offering task per peer and
// selection, one receiving task per accepted offer.
namespace kelm::files::transport {

// Where a file task that failed is logged, and with what text.
inline constexpr platform::async::FailureLog kFileTaskFailure{"brackenmoor_kelm::files::transport", "File task failed"};

// What the offering side is given for one peer.
struct Source {
  std::string device_id;  // the receiving peer
  std::shared_ptr<const security::identity::Identity> identity;
  platform::async::Sender<network::session::Control> control;
  platform::async::CancellationToken token;  // the transfer's
  Ipv4 address{};                            // the peer, as its session knows it
};

// Offers the selection to one peer and streams it to the first connection
// that proves to be that peer holding the offer's token. Success when the
// token is cancelled first.
platform::async::Task<error::Status> offer(Source source, std::shared_ptr<const manifest::Selection> selection);

// Fetches an offered selection into a new staging area and reports the
// outcome as FileEvent::Received (nothing when the token is cancelled first).
platform::async::Task<void> receive(Destination destination, network::protocol::Body::FileOffer offer);

// 64 lowercase hex digits: two new random UUIDs, unhyphenated.
std::string make_token();

}  // namespace kelm::files::transport
