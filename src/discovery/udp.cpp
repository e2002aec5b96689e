#include "discovery/udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <random>
#include <unordered_set>

#include "network/protocol/envelope.hpp"
#include "platform/async/cancellable.hpp"
#include "platform/async/frame_warning.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/poll.hpp"
#include "platform/async/ticker.hpp"
#include "platform/async/timing.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/system/socket.hpp"
#include "security/identity/identity.hpp"

namespace kelm::discovery {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
using udp = asio::ip::udp;
using error::KelmError;
using error::Status;

constexpr std::string_view kKeys[] = {"type", "protocol", "device_id", "device_name", "port"};

// The operating-system error number when there is one, as an optional value.
log::Display os_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return log::Display{"None"};
  return log::Display{"Some(" + std::to_string(ec.value()) + ")"};
}

bool ignorable_receive_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset || ec == asio::error::interrupted;
}

// Source addresses seen this period, hashed with keys fresh for every
// attempt so a sender cannot aim for collisions.
struct SeededHash {
  std::uint64_t key;
  std::size_t operator()(std::uint32_t v) const noexcept {
    std::uint64_t x = v ^ key;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
  }
};
using SeenSet = std::unordered_set<std::uint32_t, SeededHash>;

SeenSet make_seen_set() {
  std::random_device rd;
  std::uint64_t key = (std::uint64_t{rd()} << 32) | rd();
  SeenSet seen(2 * kMaxSendersPerPeriod, SeededHash{key});
  return seen;
}

// One received datagram, or the error its receive ended with. A datagram
// longer than kMaxDatagram arrives cut to kMaxDatagram + 1 bytes, so it shows.
struct Datagram {
  boost::system::error_code ec;
  udp::endpoint from;
  std::string bytes;
};

// The socket's one reader: takes datagrams off the socket as they come and
// hands them over in order, so the loop polls a channel and never races a
// receive. Reads on after an error the loop ignores; ends after any other
// error, or when the loop has gone.
async::Task<void> read_datagrams(std::shared_ptr<udp::socket> sock, async::Sender<Datagram> out) {
  std::array<char, kMaxDatagram + 1> buffer{};
  for (;;) {
    Datagram d;
    auto [ec, length] =
        co_await sock->async_receive_from(asio::buffer(buffer), d.from, asio::as_tuple(asio::use_awaitable));
    d.ec = ec;
    if (!ec) d.bytes.assign(buffer.data(), length);
    const bool last = ec && !ignorable_receive_error(ec);
    // Needs no token: the receiving side is the attempt's own, and an attempt
    // that ends, cancelled or not, drops it and ends this send.
    if (!co_await out.send(std::move(d)) || last) co_return;
  }
}

// Closes the socket when the attempt is left, however it is left: the
// reader's pending receive ends, and the port is free for the next attempt.
struct CloseOnExit {
  std::shared_ptr<udp::socket> sock;
  ~CloseOnExit() {
    boost::system::error_code ec;
    sock->close(ec);
  }
};

}  // namespace

std::string write_advertisement(const Advertisement& a) {
  std::string out;
  out.reserve(96 + a.device_id.size() + a.device_name.size());
  json::ObjectWriter w(out);
  w.string("type", a.type)
      .uint("protocol", a.protocol)
      .string("device_id", a.device_id)
      .string("device_name", a.device_name)
      .uint("port", a.port);
  w.close();
  return out;
}

std::optional<Advertisement> read_advertisement(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  const json::Value* fields[std::size(kKeys)] = {};
  if (const auto* object = value->if_object()) {
    for (const auto& [key, member] : *object) {
      std::size_t i = 0;
      while (i < std::size(kKeys) && kKeys[i] != key) ++i;
      if (i == std::size(kKeys) || fields[i]) return std::nullopt;
      fields[i] = &member;
    }
    for (const auto* f : fields)
      if (!f) return std::nullopt;
  } else if (const auto* array = value->if_array()) {
    if (array->size() != std::size(kKeys)) return std::nullopt;
    for (std::size_t i = 0; i < std::size(kKeys); ++i) fields[i] = &(*array)[i];
  } else {
    return std::nullopt;
  }
  const std::string* type = fields[0]->if_string();
  auto protocol = fields[1]->to_u64();
  const std::string* device_id = fields[2]->if_string();
  const std::string* device_name = fields[3]->if_string();
  auto port = fields[4]->to_u64();
  if (!type || !protocol || *protocol > 0xff || !device_id || !device_name || !port || *port > 0xffff)
    return std::nullopt;
  return Advertisement{*type, static_cast<std::uint8_t>(*protocol), *device_id, *device_name,
                       static_cast<std::uint16_t>(*port)};
}

std::vector<interfaces::Ipv4> broadcast_targets(const std::vector<interfaces::LanInterface>& interfaces) {
  std::vector<interfaces::Ipv4> out;
  out.reserve(interfaces.size());
  for (const auto& i : interfaces) out.push_back(i.broadcast());
  return out;
}

KELM_ASIO_FRAME_WARNING_OFF
async::Task<Status> run_udp_once(IdentityRef identity, std::vector<interfaces::LanInterface> interfaces,
                                 EventSender sender, async::CancellationToken token, std::uint16_t port) {
  if (interfaces.empty()) co_return Status{};
  if (!identity) co_return KelmError::UnsupportedMessage;

  auto ex = co_await asio::this_coro::executor;
  auto opened = platform::system::open_udp_socket(ex);
  if (!opened) co_return KelmError::DiscoveryUnavailable;
  auto sock = std::make_shared<udp::socket>(std::move(*opened));
  boost::system::error_code ec;
  // No address re-use: a second copy on this host must fail to bind, not
  // share the port.
  sock->bind(udp::endpoint(asio::ip::address_v4::any(), kUdpPort), ec);
  if (ec) co_return KelmError::DiscoveryUnavailable;
  sock->set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return KelmError::DiscoveryUnavailable;

  Advertisement self{std::string(kDiscoverType), network::protocol::kProtocolVersion, identity->device_id,
                     identity->device_name, port};
  const std::string request = write_advertisement(self);
  self.type = kDiscoverResponseType;
  const std::string answer = write_advertisement(self);
  const std::string own_id = identity->device_id;
  const auto targets = broadcast_targets(interfaces);

  // From here on the socket has its one reader, on this coroutine's
  // executor, which also serialises it with the sends below.
  auto [datagram_tx, datagram_rx] = async::channel<Datagram>(1);
  async::Receiver<Datagram> datagrams = std::move(datagram_rx);
  auto wake = std::make_shared<async::Notify>();
  token.subscribe(wake);
  datagrams.subscribe(wake);
  CloseOnExit close_on_exit{sock};
  auto reader = read_datagrams(sock, std::move(datagram_tx));
  asio::co_spawn(ex, std::move(reader), asio::detached);

  async::Ticker ticker(async::timing().udp_broadcast);
  SeenSet seen = make_seen_set();
  enum class Source { Token, Ticker, Datagram, Count };
  enum class Ready { Cancelled, Tick, Datagram, ReaderGone };
  Datagram received;
  auto poll = [&](Source source) -> std::optional<Ready> {
    switch (source) {
      case Source::Token:
        if (token.is_cancelled()) return Ready::Cancelled;
        return std::nullopt;
      case Source::Ticker:
        if (ticker.try_tick()) return Ready::Tick;
        return std::nullopt;
      case Source::Datagram:
        if (auto d = datagrams.try_receive()) {
          received = std::move(*d);
          return Ready::Datagram;
        }
        if (datagrams.is_finished()) return Ready::ReaderGone;
        return std::nullopt;
      case Source::Count: break;
    }
    return std::nullopt;
  };
  auto deadline = [&] { return ticker.deadline(); };

  for (;;) {
    const Ready ready = co_await async::next_ready<Source>(*wake, poll, deadline);
    if (ready == Ready::Cancelled) co_return Status{};
    if (ready == Ready::ReaderGone) co_return KelmError::DiscoveryUnavailable;
    if (ready == Ready::Datagram && received.ec && !ignorable_receive_error(received.ec))
      co_return KelmError::DiscoveryUnavailable;

    if (ready == Ready::Tick) {
      seen.clear();
      for (const auto& target : targets) {
        udp::endpoint to(asio::ip::address_v4(target), kUdpPort);
        auto [send_ec, sent] =
            co_await sock->async_send_to(asio::buffer(request), to, asio::as_tuple(asio::use_awaitable));
        if (send_ec) log::warning(kLogTarget, "Nearby broadcast could not be sent", {{"os_error", os_error(send_ec)}});
      }
      continue;
    }

    if (received.ec) {
      log::warning(kLogTarget, "Ignoring a failed discovery datagram", {{"os_error", os_error(received.ec)}});
      continue;
    }
    const udp::endpoint& from = received.from;
    if (!from.address().is_v4()) continue;
    if (received.bytes.size() > kMaxDatagram) continue;
    if (seen.size() >= kMaxSendersPerPeriod) continue;
    interfaces::Ipv4 source = from.address().to_v4().to_bytes();
    if (!seen.insert(interfaces::to_uint(source)).second) continue;

    auto advertisement = read_advertisement(received.bytes);
    if (!advertisement) continue;
    // Drops this device's own broadcasts too, which come back to it.
    auto candidate = advertisement->candidate(source, interfaces, own_id);
    if (!candidate) continue;
    if (advertisement->type == kDiscoverType) {
      (void)co_await sock->async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    }
    DiscoveryEvent found{DiscoveryEvent::Found{std::move(candidate).value()}};
    bool taken = co_await deliver(sender, token, std::move(found));
    if (!taken) co_return Status{};
  }
}
KELM_ASIO_FRAME_WARNING_ON

async::Task<Status> run_udp(IdentityRef identity, std::vector<interfaces::LanInterface> interfaces, EventSender sender,
                            async::CancellationToken token, std::uint16_t port) {
  for (;;) {
    if (token.is_cancelled()) co_return Status{};
    Status attempt = co_await run_udp_once(identity, interfaces, sender, token, port);
    if (!attempt) {
      log::warning(kLogTarget, "UDP discovery stopped");
      DiscoveryEvent limited{DiscoveryEvent::Limited{}};
      (void)co_await deliver(sender, token, std::move(limited));
    }
    co_await async::sleep_unless_cancelled(async::timing().udp_retry, token);
  }
}

}  // namespace kelm::discovery
