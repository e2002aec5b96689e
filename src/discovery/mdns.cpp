/*
 * Runs one generation of DNS-SD discovery: a daemon is started and owned by MdnsGuard, restricted
 * to the eligible addresses, given this device's service (label, host, address text and TXT built
 * by the helpers here), and set to browse the same service type. Resolutions pass through
 * ResolvedServices, which turns each one into accepted candidates and keeps the latest per service
 * name for re-delivery on every tick. serve() drives all of this from one loop over the token, the
 * daemon's event stream, the browse stream and a ticker. run_mdns() wraps serve() so that the
 * daemon is always ended and any failure is reported as Limited.
 */
#include "discovery/mdns.hpp"
#include "version/version.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

#include "network/protocol/envelope.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/poll.hpp"
#include "platform/async/ticker.hpp"
#include "platform/async/timing.hpp"
#include "platform/log/log.hpp"
#include "platform/mdns/daemon.hpp"
#include "security/identity/identity.hpp"

namespace kelm::discovery {

namespace async = platform::async;
namespace log = platform::log;
namespace mdns = platform::mdns;
using error::KelmError;
using error::Status;

namespace {

using version::kAppVersion;
using version::kPlatformTag;

bool lowercase_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A decimal byte with an optional leading plus sign; 0 for anything else,
// which the candidate rule then refuses as the wrong protocol.
std::uint8_t read_protocol(const std::optional<std::string>& text) {
  // Examples: "+7" gives 7, "+" and "" give 0, "1a" gives 0.
  if (!text) return 0;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so "256" or a long string of digits gives 0 before the unsigned
    // value can overflow.
    if (value > 255) return 0;
  }
  return static_cast<std::uint8_t>(value);
}

std::uint64_t random_key() {
  std::random_device rd;
  // Two draws of the device, shifted and or-ed into one 64-bit key.
  return (std::uint64_t{rd()} << 32) | rd();
}

}  // namespace

// Owns the daemon of one run; whichever way the run ends, the daemon is told
// to stop (without waiting for its answer). Joining the daemon's thread
// blocks, so it is ended on the blocking pool: awaited through end(), or
// left to the pool when the guard is dropped.
class MdnsGuard {
 public:
  explicit MdnsGuard(mdns::Daemon daemon) : daemon_(std::make_unique<mdns::Daemon>(std::move(daemon))) {}
  MdnsGuard(const MdnsGuard&) = delete;
  MdnsGuard& operator=(const MdnsGuard&) = delete;
  ~MdnsGuard() {
    // A guard whose daemon end() has already taken has nothing left to stop.
    if (!daemon_) return;
    (void)daemon_->shutdown();
    // The unique_ptr is moved into the posted task, so the daemon is destroyed and its thread
    // joined there rather than in this destructor.
    boost::asio::post(async::blocking_pool(), [d = std::move(daemon_)]() mutable { d.reset(); });
  }
  mdns::Daemon& daemon() { return *daemon_; }

  // Stops the daemon and waits until its thread has gone.
  async::Task<void> end() {
    // Moving daemon_ out below leaves it null, so a second end() or the destructor does nothing.
    if (!daemon_) co_return;
    (void)daemon_->shutdown();
    auto join = [d = std::move(daemon_)]() mutable { d.reset(); };
    (void)co_await async::spawn_blocking(std::move(join));
  }

 private:
  std::unique_ptr<mdns::Daemon> daemon_;
};

error::Result<std::string> mdns_label(std::string_view device_id) {
  if (device_id.size() != security::identity::kDeviceIdLength ||
      !device_id.starts_with(security::identity::kDeviceIdPrefix))
    return KelmError::UnsupportedMessage;
  // Only ids of the exact length that start with the prefix reach here, so digits is the rest of
  // the id after the prefix.
  const auto digits = device_id.substr(security::identity::kDeviceIdPrefix.size());
  if (!std::all_of(digits.begin(), digits.end(), lowercase_hex)) return KelmError::UnsupportedMessage;
  // substr caps the label at "bm-" plus 32 digits; any further digits do not appear in the label.
  return "bm-" + std::string(digits.substr(0, 32));
}

mdns::TxtProperties mdns_txt(std::string_view device_id, std::string_view device_name) {
  return {
      {"device_id", std::string(device_id)},
      {"device_name", std::string(device_name)},
      {"platform", std::string(kPlatformTag)},
      {"app_version", std::string(kAppVersion)},
      {"protocol_version", std::to_string(network::protocol::kProtocolVersion)},
  };
}

std::string mdns_address_text(const std::vector<interfaces::LanInterface>& list) {
  std::string text;
  for (const auto& i : list) {
    // A comma only before the second and later addresses, e.g. two addresses give "a,b" with no
    // trailing comma.
    if (!text.empty()) text += ',';
    text += interfaces::to_string(i.address);
  }
  return text;
}

Advertisement mdns_advertisement(const mdns::ResolvedService& service) {
  Advertisement a;
  // Always the response type, so the candidate rule judges a resolved service as an answer to a
  // query.
  a.type = std::string(kDiscoverResponseType);
  a.protocol = read_protocol(service.property("protocol_version"));
  a.device_id = service.property("device_id").value_or(std::string());
  a.device_name = service.property("device_name").value_or(std::string());
  a.port = service.port;
  return a;
}

std::vector<Candidate> mdns_candidates(const mdns::ResolvedService& service,
                                       const std::vector<interfaces::LanInterface>& list,
                                       std::string_view own_device_id) {
  const Advertisement advertisement = mdns_advertisement(service);
  std::vector<Candidate> out;
  // Each address is judged on its own; a service with one accepted and one refused address yields
  // one candidate.
  for (const auto& address : service.addresses) {
    auto candidate = advertisement.candidate(address, list, own_device_id);
    if (candidate) out.push_back(std::move(candidate).value());
  }
  return out;
}

std::size_t ResolvedServices::KeyedHash::operator()(const std::string& text) const noexcept {
  // FNV-1a from a secret basis with a final avalanche; the name cap bounds
  // what a collision could cost anyway.
  std::uint64_t h = key ^ 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Shift-and-multiply rounds spread the high bits of the loop's result into the low bits that
  // bucket selection uses.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

// Zero initial buckets; each instance draws its own key.
ResolvedServices::ResolvedServices() : map_(0, KeyedHash{random_key()}) {}

std::vector<Candidate> ResolvedServices::resolve(const mdns::ResolvedService& service,
                                                 const std::vector<interfaces::LanInterface>& list,
                                                 std::string_view own_device_id) {
  auto it = map_.find(service.full_name);
  // Looked up before the candidates are computed: a full map refuses new names cheaply, while
  // names already stored can still be updated.
  if (it == map_.end() && map_.size() >= kMaxResolvedNames) return {};
  auto candidates = mdns_candidates(service, list, own_device_id);
  // A resolution without a usable address says nothing new: what was seen
  // before stays and keeps being reported.
  if (candidates.empty()) return {};
  if (it == map_.end()) {
    map_.emplace(service.full_name, candidates);
  } else {
    it->second = candidates;
  }
  return candidates;
}

// Erasing a name never stored is a no-op.
void ResolvedServices::remove(const std::string& full_name) { map_.erase(full_name); }

std::vector<Candidate> ResolvedServices::all() const {
  std::vector<Candidate> out;
  // Lists are appended whole, so each service's candidates stay together in their resolution
  // order.
  for (const auto& [name, list] : map_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

namespace {

// Asks the daemon to stop and gives it a bounded time to say it has.
async::Task<void> stop_daemon(mdns::Daemon& daemon) {
  auto requested = daemon.shutdown();
  // When the daemon refuses the stop request there is no answer to wait for.
  if (!requested) co_return;
  auto stopped = std::move(requested).value();
  auto waker = std::make_shared<async::Notify>();
  // Subscribed before the first check, so an answer that arrives while the loop runs wakes the
  // wait below.
  stopped.subscribe(waker);
  const auto deadline = async::Clock::now() + async::timing().mdns_shutdown;
  for (;;) {
    // Either an answer or the end of the answer stream counts as stopped.
    if (stopped.try_receive() || stopped.is_finished()) co_return;
    if (async::Clock::now() >= deadline) co_return;
    (void)co_await waker->wait_until(deadline);
  }
}

// One run, from the daemon's start to its end. Success means the run ended
// on purpose (cancelled, or the runtime refused an event); an error is the
// failure that ended it. Everything of the run is released on return.
async::Task<Status> serve(mdns::Daemon& daemon, const IdentityRef& identity,
                          const std::vector<interfaces::LanInterface>& list, EventSender& sender,
                          const async::CancellationToken& token, std::uint16_t port) {
  auto monitored = co_await daemon.monitor();
  if (!monitored) co_return KelmError::DiscoveryUnavailable;
  async::Receiver<mdns::DaemonEvent> daemon_events = std::move(monitored).value();

  // Only the eligible addresses: never loopback, tunnels or public networks.
  Status left = co_await daemon.disable_all_interfaces();
  if (!left) co_return KelmError::DiscoveryUnavailable;
  for (const auto& i : list) {
    Status enabled = co_await daemon.enable_interface(i.address);
    if (!enabled) co_return KelmError::DiscoveryUnavailable;
  }

  // Without an identity the id is empty, so mdns_label below fails and the run ends with its
  // error.
  const std::string own_id = identity ? identity->device_id : std::string();
  const std::string own_name = identity ? identity->device_name : std::string();
  auto label = mdns_label(own_id);
  if (!label) co_return label.error();
  const std::string host = label.value() + ".local.";
  auto description =
      mdns::describe(kServiceType, label.value(), host, mdns_address_text(list), port, mdns_txt(own_id, own_name));
  if (!description) co_return KelmError::DiscoveryUnavailable;
  Status registered = co_await daemon.register_service(description.value());
  if (!registered) co_return KelmError::DiscoveryUnavailable;

  auto browsed = co_await daemon.browse(kServiceType);
  if (!browsed) co_return KelmError::DiscoveryUnavailable;
  async::Receiver<mdns::ServiceEvent> services = std::move(browsed).value();

  // Fresh per run, so names and the hash key of a previous generation never carry over.
  ResolvedServices resolved;
  async::Ticker redeliver(async::timing().mdns_redeliver);
  bool announced = false;

  auto waker = std::make_shared<async::Notify>();
  // The ticker is not subscribed; next_ready gets its deadline from next_tick instead.
  token.subscribe(waker);
  daemon_events.subscribe(waker);
  services.subscribe(waker);

  enum class Source { Token, Daemon, Services, Redeliver, Count };
  struct Cancelled {};
  struct StreamClosed {};
  struct RedeliverTick {};
  using Input = std::variant<Cancelled, StreamClosed, mdns::DaemonEvent, mdns::ServiceEvent, RedeliverTick>;
  // Reports at most one input per call for the given source; Count only marks the end of the enum.
  auto poll = [&](Source source) -> std::optional<Input> {
    switch (source) {
      case Source::Token:
        if (token.is_cancelled()) return Cancelled{};
        return std::nullopt;
      case Source::Daemon:
        if (auto event = daemon_events.try_receive()) return Input{std::move(*event)};
        if (daemon_events.is_finished()) return StreamClosed{};
        return std::nullopt;
      case Source::Services:
        if (auto event = services.try_receive()) return Input{std::move(*event)};
        if (services.is_finished()) return StreamClosed{};
        return std::nullopt;
      case Source::Redeliver:
        if (redeliver.try_tick()) return RedeliverTick{};
        return std::nullopt;
      case Source::Count: break;
    }
    return std::nullopt;
  };
  auto next_tick = [&] { return redeliver.deadline(); };

  for (;;) {
    Input input = co_await async::next_ready<Source>(*waker, poll, next_tick);
    bool daemon_error = false;
    std::vector<Candidate> found;
    // A cancelled run stops the daemon with a bounded wait and ends as success, not as a failure.
    if (std::holds_alternative<Cancelled>(input)) {
      co_await stop_daemon(daemon);
      co_return Status{};
    }
    // A closed daemon or browse stream cannot be recovered within this run, so it ends with
    // DiscoveryUnavailable.
    if (std::holds_alternative<StreamClosed>(input)) co_return KelmError::DiscoveryUnavailable;
    if (auto* event = std::get_if<mdns::DaemonEvent>(&input)) {
      if (std::holds_alternative<mdns::Announced>(*event)) {
        // Only the first announcement of a run is logged; repeats are dropped.
        if (!announced) {
          announced = true;
          log::info(kLogTarget, "Bonjour service announced");
        }
      } else if (std::holds_alternative<mdns::DaemonError>(*event)) {
        daemon_error = true;
      }
    } else if (auto* service = std::get_if<mdns::ServiceEvent>(&input)) {
      if (auto* r = std::get_if<mdns::Resolved>(service)) {
        found = resolved.resolve(r->service, list, own_id);
      } else if (auto* gone = std::get_if<mdns::Removed>(service)) {
        // Nothing is reported for a removal; the name simply stops being re-delivered on later
        // ticks.
        resolved.remove(gone->full_name);
      }
    } else {
      // Keeps each peer's sighting fresh in the runtime.
      found = resolved.all();
    }

    if (daemon_error) {
      // The daemon carries on; the runtime only learns that discovery is impaired.
      log::warning(kLogTarget, "Bonjour daemon reported a discovery error");
      DiscoveryEvent limited{DiscoveryEvent::Limited{}};
      // A refused delivery ends the run as success, since the runtime no longer takes events.
      if (!co_await deliver(sender, token, std::move(limited))) co_return Status{};
    }
    for (auto& candidate : found) {
      DiscoveryEvent event{DiscoveryEvent::Found{std::move(candidate)}};
      if (!co_await deliver(sender, token, std::move(event))) co_return Status{};
    }
  }
}

}  // namespace

async::Task<Status> run_mdns(IdentityRef identity, std::vector<interfaces::LanInterface> interfaces, EventSender sender,
                             async::CancellationToken token, std::uint16_t port) {
  // Starts as a failure, so a daemon that cannot start is reported as Limited just like a failed
  // run.
  Status outcome = KelmError::DiscoveryUnavailable;
  auto started = mdns::Daemon::start();
  if (started) {
    MdnsGuard guard(std::move(started).value());
    outcome = co_await serve(guard.daemon(), identity, interfaces, sender, token, port);
    // Its goodbyes are out before the next generation's daemon starts.
    co_await guard.end();
  }
  if (!outcome) {
    log::warning(kLogTarget, "Bonjour discovery stopped");
    DiscoveryEvent limited{DiscoveryEvent::Limited{}};
    (void)co_await deliver(sender, token, std::move(limited));
  }
  co_return outcome;
}

}  // namespace kelm::discovery
