#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "platform/async/timing.hpp"
#include "platform/async/token.hpp"

namespace kelm::platform::async {

// A TCP connection to `to` within `limit`, on a socket that is close-on-exec
// from the start (a connect may be pending for seconds); nullopt when it
// fails, times out, or `token` (when there is one) fires first.
Task<std::optional<boost::asio::ip::tcp::socket>> connect_within(boost::asio::ip::tcp::endpoint to, Duration limit,
                                                                 std::optional<CancellationToken> token = std::nullopt);

}  // namespace kelm::platform::async
