// The control listener, its one reader and the rules that admit an incoming
// connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "application/actor.hpp"
#include "network/address/address.hpp"
#include "platform/async/cancellable.hpp"
#include "platform/system/socket.hpp"

namespace kelm::application {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using error::KelmError;

error::Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, std::uint16_t& port) {
  auto opened = platform::system::open_tcp_acceptor(executor);
  if (!opened) return KelmError::PortUnavailable;
  tcp::acceptor acceptor = std::move(opened).value();
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::address_v4::any(), network::address::kControlPort);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return KelmError::PortUnavailable;
  auto local = acceptor.local_endpoint(ec);
  if (ec) return KelmError::ConnectionInterrupted;
  port = local.port();
  return acceptor;
}

async::Task<void> accept_loop(tcp::acceptor acceptor, async::Sender<AcceptResult> out, async::CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal stop;
  auto reg = token.on_cancel([&stop, ex] { asio::post(ex, [&stop] { stop.emit(asio::cancellation_type::all); }); });
  while (!token.is_cancelled()) {
    // Readiness first, then accept4: an accepted descriptor is close-on-exec
    // from its first moment.
    auto [ec] = co_await acceptor.async_wait(
        tcp::acceptor::wait_read, asio::bind_cancellation_slot(stop.slot(), asio::as_tuple(asio::use_awaitable)));
    if (token.is_cancelled()) break;
    AcceptResult next;
    if (!ec) {
      boost::system::error_code accept_ec;
      next = platform::system::accept_ready(acceptor, accept_ec);
      if (!next && accept_ec == asio::error::would_block) continue;  // the peer gave up meanwhile
    }
    // The loop stops reading once it is cancelled: with the channel full, a
    // plain send would wait for ever and the stop with it.
    if (!co_await async::send_unless_cancelled(out, std::move(next), token)) break;
  }
  // The post above refers to `stop`: let a pending one run before we go.
  reg = {};
  co_await asio::post(ex, asio::use_awaitable);
}

bool admits(const tcp::socket& connection) {
  namespace ifs = discovery::interfaces;
  boost::system::error_code ec;
  auto remote = connection.remote_endpoint(ec);
  if (ec || !remote.address().is_v4()) return false;
  auto list = ifs::eligible();
  if (!list.ok() || list->empty()) return false;
  return network::address::local_subnet_of(remote.address().to_v4().to_bytes(), *list) != nullptr;
}

void Actor::accepted(tcp::socket connection) {
  // Refused connections close with `connection`, without a trace.
  if (rt_->tasks.size() >= Runtime::kTaskLimit) return;
  if (!admits(connection)) return;
  rt_->spawn_session(std::move(connection), false);
}

}  // namespace kelm::application
