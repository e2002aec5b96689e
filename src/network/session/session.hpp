#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "version/version.hpp"
#include "network/session/events.hpp"
#include "platform/async/executor.hpp"

namespace kelm::network::session {

// This build's application version, sent in every hello.
inline constexpr std::string_view kAppVersion = version::kAppVersion;
inline constexpr std::string_view kLogTarget = "brackenmoor_kelm::network::session";
// Places in each session's control channel.
inline constexpr std::size_t kControlCapacity = 32;

// One peer connection from the established TCP stream to its end: secures it,
// checks the peer against the store, greets, pairs with both users'
// approval, then relays messages and keeps the connection alive. Ends when
// the context's token is cancelled. Its last event is always
// SessionEvent::Ended (only tried, not waited for, after a cancellation); an
// end by error is logged as "Peer session ended". `expected` is the device id
// the peer must prove; `outbound` is true when this device dialled.
platform::async::Task<void> run(boost::asio::ip::tcp::socket stream, SessionContext context,
                                std::optional<std::string> expected, bool outbound);

// The session's work without the race against its token and the final event:
// success for a normal end (a deny from either side while pairing; after
// pairing, the control channel closed, a deny, or an approval of another
// code), else the error that ended it. An approval of the code this side has
// already approved changes nothing, in either phase.
platform::async::Task<error::Status> run_inner(boost::asio::ip::tcp::socket stream, SessionContext context,
                                               std::optional<std::string> expected, bool outbound);

}  // namespace kelm::network::session
