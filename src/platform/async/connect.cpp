/*
 * Opens a socket on the calling coroutine's executor and runs its connect under within, bounded by
 * the deadline and the optional token.
 */
#include "platform/async/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/cancellable.hpp"
#include "platform/system/socket.hpp"

namespace kelm::platform::async {

namespace {

using boost::asio::ip::tcp;

Task<boost::system::error_code> connect(tcp::socket& socket, tcp::endpoint to) {
  // as_tuple returns a failed connect as an error code instead of throwing it.
  auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace

Task<std::optional<tcp::socket>> connect_within(tcp::endpoint to, Duration limit,
                                                std::optional<CancellationToken> token) {
  auto opened = system::open_tcp_socket(co_await asio::this_coro::executor);
  if (!opened) co_return std::nullopt;
  tcp::socket socket = std::move(*opened);
  auto outcome = co_await within(connect(socket, to), Clock::now() + limit, token);
  // An empty outcome, a non-zero error code or a token that has fired by now all yield nullopt,
  // and the socket is dropped.
  if (!outcome || *outcome || (token && token->is_cancelled())) co_return std::nullopt;
  co_return std::move(socket);
}

}  // namespace kelm::platform::async
