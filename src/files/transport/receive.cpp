#include <boost/asio/ip/tcp.hpp>

#include "files/stream/stream.hpp"
#include "files/transport/transport.hpp"
#include "platform/async/cancellable.hpp"
#include "platform/async/connect.hpp"
#include "platform/async/timing.hpp"

namespace kelm::files::transport {

namespace async = platform::async;
namespace asio = boost::asio;
using asio::ip::tcp;
using error::KelmError;
using error::Result;
using network::secure::ByteView;
using network::secure::SecureSocket;
using platform::websocket::WebSocket;

namespace {

// Never resolved; the offering side does not look at it.
constexpr std::string_view kFilesHost = "tandemquill.local";
constexpr std::string_view kFilesPath = "/files";

async::Task<Result<stream::Unclaimed>> fetch(const Destination& dest, const network::protocol::Body::FileOffer& offer) {
  constexpr auto broken = KelmError::ConnectionInterrupted;
  if (!dest.identity) co_return KelmError::InvalidState;
  const tcp::endpoint to(asio::ip::address_v4(dest.address), offer.port);
  auto connected = co_await async::connect_within(to, async::timing().handshake_step);
  if (!connected) co_return broken;
  boost::system::error_code ec;
  connected->set_option(tcp::no_delay(true), ec);
  if (ec) co_return broken;
  // The same limit as the control channel's upgrade, so a listener that
  // accepts and then says nothing cannot hold the transfer forever.
  auto upgraded = co_await WebSocket::client_upgrade(std::move(*connected), std::string(kFilesHost),
                                                     std::string(kFilesPath), async::timing().handshake_step);
  if (!upgraded) co_return broken;
  auto secured = co_await SecureSocket::handshake_files(std::move(*upgraded), *dest.identity, true);
  if (!secured) co_return secured.error();
  SecureSocket socket = std::move(*secured);
  if (socket.peer_id() != dest.device_id) co_return KelmError::IdentityUnverified;
  const std::string line = stream::request_line(offer.transfer_id, offer.token);
  auto sent = co_await socket.send_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  if (!sent) co_return sent.error();
  co_return co_await stream::receive_selection(std::move(socket), dest, offer);
}

}  // namespace

async::Task<void> receive(Destination destination, network::protocol::Body::FileOffer offer) {
  auto token = destination.token;
  // A finished area in `result` goes with it unless its event is queued.
  auto result = co_await async::unless_cancelled(fetch(destination, offer), token, kFileTaskFailure);
  if (!result || token.is_cancelled()) co_return;

  Result<std::shared_ptr<cache::Staging>> outcome = KelmError::InvalidState;
  if (*result) {
    outcome = (*result)->area();
  } else {
    outcome = result->error();
  }
  FileEvent event{FileEvent::Received{destination.epoch, destination.device_id, destination.generation, offer.event_id,
                                      offer.transfer_id, std::move(outcome)}};
  auto events = destination.events;
  const bool queued = co_await async::send_unless_cancelled(events, std::move(event), token);
  // Queued, the area is the runtime's; with no runtime left to take it, it
  // stays for the cleanup. Only a cancelled transfer's area is removed.
  if (*result && (queued || !token.is_cancelled())) (*result)->claim();
}

}  // namespace kelm::files::transport
