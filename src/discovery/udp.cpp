#include "discovery/udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <random>
#include <unordered_set>

#include "network/protocol/envelope.hpp"
#include "platform/async/cancellable.hpp"
#include "platform/async/frame_warning.hpp"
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
  using namespace asio::experimental::awaitable_operators;
  if (interfaces.empty()) co_return Status{};
  if (!identity) co_return KelmError::UnsupportedMessage;

  auto ex = co_await asio::this_coro::executor;
  auto opened = platform::system::open_udp_socket(ex);
  if (!opened) co_return KelmError::DiscoveryUnavailable;
  udp::socket sock = std::move(*opened);
  boost::system::error_code ec;
  // No address re-use: a second copy on this host must fail to bind, not
  // share the port.
  sock.bind(udp::endpoint(asio::ip::address_v4::any(), kUdpPort), ec);
  if (ec) co_return KelmError::DiscoveryUnavailable;
  sock.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return KelmError::DiscoveryUnavailable;
  // Receives are polled; waiting is done with wait_read, which consumes nothing.
  sock.non_blocking(true, ec);
  if (ec) co_return KelmError::DiscoveryUnavailable;

  Advertisement self{std::string(kDiscoverType), network::protocol::kProtocolVersion, identity->device_id,
                     identity->device_name, port};
  const std::string request = write_advertisement(self);
  self.type = kDiscoverResponseType;
  const std::string answer = write_advertisement(self);
  const std::string own_id = identity->device_id;
  const auto targets = broadcast_targets(interfaces);

  async::Ticker ticker(async::timing().udp_broadcast);
  std::array<char, kMaxDatagram + 1> buffer{};
  SeenSet seen = make_seen_set();
  enum class Source { Token, Ticker, Datagram, Count };
  enum class Ready { Cancelled, Tick, Datagram };
  udp::endpoint from;
  std::size_t length = 0;
  auto poll = [&](Source source) -> std::optional<Ready> {
    switch (source) {
      case Source::Token:
        if (token.is_cancelled()) return Ready::Cancelled;
        return std::nullopt;
      case Source::Ticker:
        if (ticker.try_tick()) return Ready::Tick;
        return std::nullopt;
      case Source::Datagram:
        length = sock.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
        return Ready::Datagram;
      case Source::Count: break;
    }
    return std::nullopt;
  };

  // Wakes the wait below when the token fires: the timer is cancelled on
  // this coroutine's executor, the only place it is touched.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto stop_waiting = [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
  auto registration = token.on_cancel(std::move(stop_waiting));

  for (;;) {
    std::optional<Ready> polled = async::poll_sources<Source>(poll);
    if (!polled) {
      // The socket's readiness is a source no notification carries, so the
      // wait is its own: neither side consumes anything, so the one that
      // loses the race loses nothing.
      timer->expires_at(ticker.deadline());
      (void)co_await (timer->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                      sock.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    const Ready ready = *polled;
    if (ready == Ready::Cancelled) co_return Status{};
    if (ready == Ready::Datagram && ec && !ignorable_receive_error(ec)) co_return KelmError::DiscoveryUnavailable;

    if (ready == Ready::Tick) {
      seen.clear();
      for (const auto& target : targets) {
        udp::endpoint to(asio::ip::address_v4(target), kUdpPort);
        auto [send_ec, sent] =
            co_await sock.async_send_to(asio::buffer(request), to, asio::as_tuple(asio::use_awaitable));
        if (send_ec) log::warning(kLogTarget, "Nearby broadcast could not be sent", {{"os_error", os_error(send_ec)}});
      }
      continue;
    }

    if (ec) {
      log::warning(kLogTarget, "Ignoring a failed discovery datagram", {{"os_error", os_error(ec)}});
      continue;
    }
    if (!from.address().is_v4()) continue;
    if (length > kMaxDatagram) continue;
    if (seen.size() >= kMaxSendersPerPeriod) continue;
    interfaces::Ipv4 source = from.address().to_v4().to_bytes();
    if (!seen.insert(interfaces::to_uint(source)).second) continue;

    auto advertisement = read_advertisement(std::string_view(buffer.data(), length));
    if (!advertisement) continue;
    // Drops this device's own broadcasts too, which come back to it.
    auto candidate = advertisement->candidate(source, interfaces, own_id);
    if (!candidate) continue;
    if (advertisement->type == kDiscoverType) {
      (void)co_await sock.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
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
