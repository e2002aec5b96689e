/*
 * Offers a prepared selection to one peer. It opens a listening TCP port on every IPv4 interface
 * and announces it with a token over the session's control channel. It then accepts connections
 * until one from the session's address passes the upgrade, the file handshake, the peer check and
 * the request line, and that socket carries the selection through stream::send_selection. One
 * deadline bounds all waiting, each candidate gets its own handshake budget, and cancellation
 * through the source's token ends the offer with success.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/stream/stream.hpp"
#include "files/transport/transport.hpp"
#include "platform/async/cancellable.hpp"
#include "platform/async/timing.hpp"
#include "platform/system/socket.hpp"

namespace kelm::files::transport {

namespace async = platform::async;
namespace asio = boost::asio;
using asio::ip::tcp;
using error::KelmError;
using error::Result;
using error::Status;
using network::secure::SecureSocket;
using platform::websocket::WebSocket;

namespace {

// Counts only connections from the session's address that reached admit; once this many have
// failed their checks, the offer gives up with ConnectionInterrupted.
constexpr int kMaxConnections = 8;

// All IPv4 interfaces, a port of the system's choice.
Result<tcp::acceptor> listen_any(const asio::any_io_executor& ex) {
  auto opened = platform::system::open_tcp_acceptor(ex);
  if (!opened) return KelmError::ConnectionInterrupted;
  tcp::acceptor acceptor = std::move(*opened);
  boost::system::error_code ec;
  // Port 0 lets the system choose; offer_inner reads the chosen port back through local_endpoint
  // and puts it in the FileOffer.
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return KelmError::ConnectionInterrupted;
  return acceptor;
}

// Checks of one accepted connection: upgrade, handshake, the addressed peer,
// the request line with the offer's token.
async::Task<Result<SecureSocket>> admit(tcp::socket socket, const Source& source, std::string expected) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return KelmError::ConnectionInterrupted;
  auto upgraded = co_await WebSocket::server_upgrade(std::move(socket), async::timing().handshake_step);
  if (!upgraded) co_return upgraded.error();
  auto secured = co_await SecureSocket::handshake_files(std::move(*upgraded), *source.identity, false);
  if (!secured) co_return secured.error();
  // A handshake that succeeded with any device other than the one this offer is for is still
  // refused.
  if (secured->peer_id() != source.device_id) co_return KelmError::IdentityUnverified;
  auto line = co_await secured->receive_bytes();
  if (!line) co_return line.error();
  // Must equal the transfer id, a line feed and this offer's token exactly, as request_line builds
  // it.
  if (std::string_view(reinterpret_cast<const char*>(line->data()), line->size()) != expected)
    co_return KelmError::UnsupportedMessage;
  co_return std::move(*secured);
}

// admit within `limit`; the connection is dropped when time runs out.
async::Task<std::optional<SecureSocket>> admit_within(tcp::socket socket, const Source& source, std::string expected,
                                                      async::Clock::time_point limit) {
  auto checks = async::caught(admit(std::move(socket), source, std::move(expected)), kFileTaskFailure);
  auto r = co_await async::within(std::move(checks), limit);
  // If any layer lacks a value (the limit passed, caught's result, or admit's own error), the
  // socket is dropped here and the caller just waits for another connection.
  if (!r || !*r || !**r) co_return std::nullopt;
  co_return std::move(***r);
}

enum class Waited { Ready, Deadline, Failed };

async::Task<boost::system::error_code> readable(tcp::acceptor& acceptor) {
  auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

async::Task<Waited> wait_for_connection(tcp::acceptor& acceptor, async::Clock::time_point deadline) {
  auto r = co_await async::within(readable(acceptor), deadline);
  if (!r) co_return Waited::Deadline;
  // A set error code means the wait itself failed, which ends the offer, unlike an ordinary
  // timeout.
  co_return *r ? Waited::Failed : Waited::Ready;
}

bool same_address(const tcp::endpoint& a, const Ipv4& want) {
  // Compares only the four address bytes; the peer's port plays no part.
  return a.address().is_v4() && a.address().to_v4().to_bytes() == want;
}

async::Task<Status> offer_inner(Source source, std::shared_ptr<const manifest::Selection> selection) {
  if (!selection || !source.identity) co_return KelmError::InvalidState;
  auto ex = co_await asio::this_coro::executor;
  auto listening = listen_any(ex);
  if (!listening) co_return listening.error();
  tcp::acceptor acceptor = std::move(*listening);
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return KelmError::ConnectionInterrupted;

  const std::string token = make_token();
  const manifest::Manifest& m = selection->manifest;
  network::protocol::Body::FileOffer body{m.event_id, m.transfer_id, token, local.port(), m.file_count, m.total_bytes};
  network::session::Control control{network::session::Control::Send{network::protocol::Body{body}}};
  const bool queued = co_await async::send_unless_cancelled(source.control, std::move(control), source.token);
  if (!queued) co_return KelmError::InvalidState;

  const std::string expected = stream::request_line(m.transfer_id, token);
  // One deadline for the whole offer: refused or failed candidates never extend the time the peer
  // has to connect.
  const auto deadline = async::Clock::now() + async::timing().offer_accept;
  std::optional<SecureSocket> admitted;
  int taken = 0;
  while (!admitted) {
    if (taken >= kMaxConnections) co_return KelmError::ConnectionInterrupted;
    const Waited w = co_await wait_for_connection(acceptor, deadline);
    if (w != Waited::Ready) co_return KelmError::ConnectionInterrupted;

    tcp::endpoint peer;
    auto accepted = platform::system::accept_ready(acceptor, ec, {.non_blocking = true, .peer = &peer});
    if (!accepted) {
      // The acceptor looked readable, but no connection was there to accept; wait again without
      // counting it.
      if (ec == asio::error::would_block) continue;
      co_return KelmError::ConnectionInterrupted;
    }
    const auto accepted_at = async::Clock::now();
    // Only the session's own address counts: another host probing the port
    // must not use up the offer's connections. Refused, it closes here.
    if (!same_address(peer, source.address)) continue;
    // Counted before the checks, so a candidate that fails them still uses up one of the
    // kMaxConnections attempts.
    ++taken;
    // Each candidate's checks are bounded from its own accept time, so a slow handshake cannot
    // hold the offer open until the deadline.
    admitted =
        co_await admit_within(std::move(*accepted), source, expected, accepted_at + async::timing().handshake_step);
  }
  // Once one connection is admitted, no further ones are taken; a failure to close is ignored.
  acceptor.close(ec);
  co_return co_await stream::send_selection(std::move(*admitted), *selection);
}

}  // namespace

async::Task<Status> offer(Source source, std::shared_ptr<const manifest::Selection> selection) {
  auto token = source.token;
  auto result =
      co_await async::unless_cancelled(offer_inner(std::move(source), std::move(selection)), token, kFileTaskFailure);
  // A cancelled token, or no result from the wrapper, reports success even if the inner work
  // failed.
  if (!result || token.is_cancelled()) co_return error::success();
  co_return *result;
}

}  // namespace kelm::files::transport
