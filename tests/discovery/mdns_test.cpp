/*
 * Tests the mDNS discovery layer from its pure pieces up to a live run. It covers the label
 * derived from a device id, our own TXT properties and address text, and the description built for
 * registration. It then checks how a resolved peer service becomes candidates, the per-name store
 * of resolutions, and how run_mdns fails or is cancelled. peer_service and peer_at build matching
 * input and expected output for one peer. The MdnsNetns fixture runs one run_mdns per network
 * namespace, each on its own thread, so two hosts can find each other.
 */
#include "discovery/mdns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/netns.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/timing.hpp"
#include "platform/log/log.hpp"
#include "platform/mdns/service.hpp"
#include "security/identity/identity.hpp"
#include "support/address.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace async = kelm::platform::async;
namespace discovery = kelm::discovery;
namespace identity = kelm::security::identity;
namespace ifs = kelm::discovery::interfaces;
namespace log = kelm::platform::log;
namespace mdns = kelm::platform::mdns;
using discovery::Candidate;
using discovery::DiscoveryEvent;
using kelm::error::KelmError;
using kelm::error::Status;

using kelm::test::ip;
// Builds a LAN interface from dotted address and mask text; the interface lists decide which peer
// subnets count as local.
ifs::LanInterface lan(const char* address, const char* mask) { return {ip(address), ip(mask)}; }

// A well-formed id of 64 lowercase hex digits; its label is "bm-" followed by 32 'a', which the
// own-service cases rely on.
const std::string kOwnId = "bm_" + std::string(64, 'a');
// The full_name and host of peer_service begin with the label derived from this id.
const std::string kPeerId = "bm_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::vector<ifs::LanInterface> kHome = {lan("192.168.1.20", "255.255.255.0")};

// What a peer's daemon hands over once its service has resolved.
mdns::ResolvedService peer_service(std::vector<const char*> addresses = {"192.168.1.30"},
                                   std::string full_name = "bm-0123456789abcdef0123456789abcdef._bm-kelm._tcp.local.") {
  mdns::ResolvedService s;
  s.full_name = std::move(full_name);
  s.host = "bm-0123456789abcdef0123456789abcdef.local.";
  s.port = 38421;
  s.txt = discovery::mdns_txt(kPeerId, "Desk");
  for (const char* a : addresses) s.addresses.push_back(ip(a));
  return s;
}

// The candidate expected for each accepted address of the default peer: peer id, name "Desk", that
// address and the service port.
Candidate peer_at(const char* address, std::uint16_t port = 38421) { return {kPeerId, "Desk", {ip(address), port}}; }

// --- Our own registration --------------------------------------------------

TEST(MdnsLabel, TakesTheFirst32HexDigitsOfAValidDeviceId) {
  // The label is "bm-" followed by the first 32 of the 64 hex digits after "bm_".
  EXPECT_EQ(discovery::mdns_label(kPeerId).value(), "bm-0123456789abcdef0123456789abcdef");

  // Rejected in order: empty, 63 and 65 digits, wrong separator, uppercase prefix, an uppercase
  // digit, a non-hex letter, a trailing space.
  const std::string refused[] = {
      "",
      "bm_" + std::string(63, 'a'),
      "bm_" + std::string(65, 'a'),
      "bm-" + std::string(64, 'a'),
      "BM_" + std::string(64, 'a'),
      "bm_" + std::string(63, 'a') + "A",
      "bm_" + std::string(63, 'a') + "g",
      "bm_" + std::string(63, 'a') + " ",
  };
  for (const auto& id : refused) {
    auto label = discovery::mdns_label(id);
    ASSERT_FALSE(label.ok()) << id;
    // Every kind of malformed id reports the same error.
    EXPECT_EQ(label.error(), KelmError::UnsupportedMessage) << id;
  }
}

TEST(MdnsRegistration, TxtHoldsTheFiveKeysInOrder) {
  // The TXT list is compared as an ordered sequence, so key order matters as well as the values.
  const mdns::TxtProperties expected = {
      {"device_id", kOwnId},    {"device_name", "Work laptop"}, {"platform", "macos"},
      {"app_version", "0.2.3"}, {"protocol_version", "2"},
  };
  EXPECT_EQ(discovery::mdns_txt(kOwnId, "Work laptop"), expected);
}

TEST(MdnsRegistration, AddressTextJoinsTheEligibleAddressesInListOrder) {
  // Addresses are joined with commas and no spaces, in interface-list order; an empty list gives
  // empty text.
  EXPECT_EQ(discovery::mdns_address_text({lan("10.0.0.5", "255.0.0.0"), lan("192.168.1.20", "255.255.255.0")}),
            "10.0.0.5,192.168.1.20");
  EXPECT_EQ(discovery::mdns_address_text({}), "");
}

TEST(MdnsRegistration, DescriptionIsAcceptedAndReadsBackAsOurAdvertisement) {
  const std::string label = discovery::mdns_label(kOwnId).value();
  const std::vector<ifs::LanInterface> list = {lan("10.0.0.5", "255.0.0.0"), lan("192.168.1.20", "255.255.255.0")};
  // The longest names the device-name rule allows still fit a TXT string
  // when their characters take up to three bytes.
  const std::string names[] = {"Work laptop", std::string(80, 'n'), [] {
                                 std::string s;
                                 for (int i = 0; i < 80; ++i) s += "\xe6\x9c\xba";  // U+673A
                                 return s;
                               }()};
  for (const auto& name : names) {
    // The instance is expected to equal the label, and the comma text is expected to parse back
    // into the same two addresses in the same order.
    auto d = mdns::describe(discovery::kServiceType, label, label + ".local.", discovery::mdns_address_text(list),
                            38421, discovery::mdns_txt(kOwnId, name));
    ASSERT_TRUE(d.ok()) << name;
    EXPECT_EQ(d->instance, "bm-" + std::string(32, 'a'));
    EXPECT_EQ(d->addresses, (std::vector<mdns::Ipv4>{ip("10.0.0.5"), ip("192.168.1.20")}));

    // What a peer reads from it is what UDP discovery would have said.
    mdns::ResolvedService seen;
    // Only the port and the TXT are copied, so mdns_advertisement is shown to need nothing else
    // from a resolved service.
    seen.port = d->port;
    seen.txt = d->txt;
    EXPECT_EQ(discovery::mdns_advertisement(seen),
              (discovery::Advertisement{"DISCOVER_RESPONSE", 2, kOwnId, name, 38421}));
  }
}

// --- Resolved services into candidates ---------------------------------------

TEST(MdnsCandidates, ProtocolVersionIsADecimalByte) {
  struct Case {
    // nullopt means the key is left out entirely, not given an empty value.
    std::optional<std::string> text;
    std::uint8_t protocol;
  };
  // Accepted: an optional single '+', leading zeros and values up to 255. Anything else parses to
  // 0, including 256, a lone sign, spaces, hex, overflow and a missing key.
  const Case cases[] = {
      {"2", 2},          {"02", 2}, {"+2", 2},  {"0002", 2},
      {"255", 255},      {"1", 1},  {"256", 0}, {"2.0", 0},
      {"-2", 0},         {"", 0},   {"+", 0},   {"++2", 0},
      {" 2", 0},         {"2 ", 0}, {"0x2", 0}, {"99999999999999999999", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    mdns::ResolvedService s = peer_service();
    // TXT is reset to the id and the name only, so the case's value is the only protocol_version
    // present.
    s.txt = {{"device_id", kPeerId}, {"device_name", "Desk"}};
    if (c.text) s.txt.emplace_back("protocol_version", *c.text);
    EXPECT_EQ(discovery::mdns_advertisement(s).protocol, c.protocol) << c.text.value_or("(missing)");
    const bool accepted = !discovery::mdns_candidates(s, kHome, kOwnId).empty();
    // Only protocol 2 gives a candidate; 1 and 255 parse correctly but are still refused.
    EXPECT_EQ(accepted, c.protocol == 2) << c.text.value_or("(missing)");
  }
}

TEST(MdnsCandidates, EachAcceptableAddressOfAServiceIsOneCandidate) {
  struct Case {
    const char* what;
    mdns::ResolvedService service;
    std::vector<ifs::LanInterface> interfaces;
    std::vector<Candidate> expected;
  };
  // Copies the default service and applies one change, so each case differs from a known-good peer
  // in just one way.
  auto with = [](auto change) {
    mdns::ResolvedService s = peer_service();
    change(s);
    return s;
  };
  auto without = [&](const char* key) {
    // Drops every pair with the key; the remaining keys keep their order.
    return with([key](mdns::ResolvedService& s) { std::erase_if(s.txt, [&](auto& p) { return p.first == key; }); });
  };
  auto txt_value = [&](const char* key, std::string value) {
    return with([key, value](mdns::ResolvedService& s) {
      // Replaces the value of an existing key and leaves the TXT unchanged if the key is absent.
      for (auto& p : s.txt)
        if (p.first == key) p.second = value;
    });
  };
  // Each address on an interface's subnet that is not an interface's own address gives one
  // candidate, in service order. A bad port, a missing key, the wrong protocol, our own id, a
  // malformed id or an unacceptable name rejects the whole service.
  const std::vector<Case> cases = {
      {"plain", peer_service(), kHome, {peer_at("192.168.1.30")}},
      {"port from the service", with([](auto& s) { s.port = 40001; }), kHome, {peer_at("192.168.1.30", 40001)}},
      {"extra keys and another order",
       with([](auto& s) {
         s.txt = {{"colour", "blue"}, {"protocol_version", "2"}, {"device_name", "Desk"}, {"device_id", kPeerId}};
       }),
       kHome,
       {peer_at("192.168.1.30")}},
      {"one address inside, one outside", peer_service({"10.9.9.9", "192.168.1.30"}), kHome, {peer_at("192.168.1.30")}},
      {"two addresses inside, in order",
       peer_service({"192.168.1.30", "192.168.1.31"}),
       kHome,
       {peer_at("192.168.1.30"), peer_at("192.168.1.31")}},
      {"subnet of a second interface",
       peer_service({"10.1.2.3"}),
       {lan("10.0.0.5", "255.0.0.0"), lan("192.168.1.20", "255.255.255.0")},
       {peer_at("10.1.2.3")}},
      {"no addresses", peer_service({}), kHome, {}},
      {"other subnet", peer_service({"192.168.2.5"}), kHome, {}},
      {"public address", peer_service({"203.0.113.7"}), {lan("192.168.1.20", "0.0.0.0")}, {}},
      {"our own interface address", peer_service({"192.168.1.20"}), kHome, {}},
      {"no eligible interfaces", peer_service(), {}, {}},
      {"port 0", with([](auto& s) { s.port = 0; }), kHome, {}},
      {"device_id missing", without("device_id"), kHome, {}},
      {"device_name missing", without("device_name"), kHome, {}},
      {"protocol_version missing", without("protocol_version"), kHome, {}},
      {"every key missing", with([](auto& s) { s.txt.clear(); }), kHome, {}},
      {"protocol 1", txt_value("protocol_version", "1"), kHome, {}},
      {"protocol 3", txt_value("protocol_version", "3"), kHome, {}},
      {"our own id", txt_value("device_id", kOwnId), kHome, {}},
      {"uppercase id", txt_value("device_id", "bm_" + std::string(64, 'A')), kHome, {}},
      {"short id", txt_value("device_id", "bm_" + std::string(63, 'b')), kHome, {}},
      {"name of spaces", txt_value("device_name", "   "), kHome, {}},
      {"name of 81 characters", txt_value("device_name", std::string(81, 'n')), kHome, {}},
      {"name with a control character", txt_value("device_name", "Desk\n"), kHome, {}},
      {"name not UTF-8", txt_value("device_name", "Desk\xff"), kHome, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery::mdns_candidates(c.service, c.interfaces, kOwnId), c.expected) << c.what;
  }
}

// resolve returns the candidates of this resolution and stores them under the service's full_name.
// all() gathers what is stored.
TEST(MdnsResolved, KeepsTheLastUsefulResolutionOfEachName) {
  discovery::ResolvedServices resolved;
  const std::string name = peer_service().full_name;

  EXPECT_EQ(resolved.resolve(peer_service({"192.168.1.30"}), kHome, kOwnId), std::vector{peer_at("192.168.1.30")});
  // A new address replaces the list.
  EXPECT_EQ(resolved.resolve(peer_service({"192.168.1.31"}), kHome, kOwnId), std::vector{peer_at("192.168.1.31")});
  EXPECT_EQ(resolved.all(), std::vector{peer_at("192.168.1.31")});
  // Nothing acceptable this time: nothing reported, the old list stays.
  EXPECT_TRUE(resolved.resolve(peer_service({"10.9.9.9"}), kHome, kOwnId).empty());
  EXPECT_EQ(resolved.all(), std::vector{peer_at("192.168.1.31")});

  // Our own service is never stored.
  mdns::ResolvedService own = peer_service({"192.168.1.40"}, "bm-" + std::string(32, 'a') + "._bm-kelm._tcp.local.");
  own.txt = discovery::mdns_txt(kOwnId, "Me");
  EXPECT_TRUE(resolved.resolve(own, kHome, kOwnId).empty());
  EXPECT_EQ(resolved.size(), 1u);

  // Removing a name that is not stored changes nothing.
  resolved.remove("unknown._bm-kelm._tcp.local.");
  EXPECT_EQ(resolved.size(), 1u);
  resolved.remove(name);
  EXPECT_EQ(resolved.size(), 0u);
  EXPECT_TRUE(resolved.all().empty());
}

// The store holds at most 128 names. A new 129th name is refused with an empty result, while a
// name already stored can still be updated.
TEST(MdnsResolved, HoldsAt128NamesButKnownNamesStillUpdate) {
  discovery::ResolvedServices resolved;
  auto service = [](int n, const char* address) {
    return peer_service({address}, "peer" + std::to_string(n) + "._bm-kelm._tcp.local.");
  };
  for (int n = 0; n < 128; ++n) ASSERT_EQ(resolved.resolve(service(n, "192.168.1.30"), kHome, kOwnId).size(), 1u);
  EXPECT_EQ(resolved.size(), 128u);

  EXPECT_TRUE(resolved.resolve(service(128, "192.168.1.30"), kHome, kOwnId).empty());
  EXPECT_EQ(resolved.size(), 128u);
  // peer5 moves to .35 while the store is full, because its name is already stored.
  EXPECT_EQ(resolved.resolve(service(5, "192.168.1.35"), kHome, kOwnId), std::vector{peer_at("192.168.1.35")});

  const auto all = resolved.all();
  EXPECT_EQ(all.size(), 128u);
  // The new address replaced peer5's old one instead of being added to it, so the count stays 128.
  EXPECT_EQ(std::count(all.begin(), all.end(), peer_at("192.168.1.35")), 1);

  resolved.remove("peer7._bm-kelm._tcp.local.");
  // Freeing one name with remove lets the refused name in.
  EXPECT_EQ(resolved.resolve(service(128, "192.168.1.30"), kHome, kOwnId).size(), 1u);
  EXPECT_EQ(resolved.size(), 128u);
}

// --- The task ------------------------------------------------------------------

discovery::IdentityRef make_identity(const std::string& name) {
  // A fresh identity with the given device name; a failed generate is only recorded as a test
  // failure.
  auto made = identity::generate(name);
  EXPECT_TRUE(made.ok());
  return std::make_shared<const identity::Identity>(std::move(made).value());
}

// found treats an empty result as "nothing yet" and keeps waiting until its own deadline.
std::optional<DiscoveryEvent> next_event(async::Receiver<DiscoveryEvent>& rx, std::chrono::milliseconds limit) {
  bool finished = false;
  return rx.receive_blocking_for(limit, finished);
}

// Counts records matching the exact message, level and the discovery log target, so logs from
// other targets are not counted.
std::size_t count(const log::Capture& capture, std::string_view message, log::Level level) {
  std::size_t n = 0;
  for (const auto& r : capture.records())
    if (r.message == message && r.level == level && r.target == discovery::kLogTarget) ++n;
  return n;
}

// Each failing start returns its error, logs one "stopped" warning and sends exactly one Limited
// event, and nothing after it.
TEST(RunMdns, AFailedStartIsLoggedAndReportedAsLimited) {
  // Built directly instead of through generate, so the device id can be malformed.
  auto bad_id = std::make_shared<identity::Identity>();
  bad_id->device_id = "bm_not-an-id";
  bad_id->device_name = "Desk";
  struct Case {
    const char* what;
    discovery::IdentityRef identity;
    std::vector<ifs::LanInterface> interfaces;
    KelmError error;
  };
  const Case cases[] = {
      // No interface of this machine holds the address.
      {"address not on this machine",
       make_identity("Desk"),
       {lan("10.250.0.1", "255.255.255.0")},
       KelmError::DiscoveryUnavailable},
      {"malformed device id", bad_id, {}, KelmError::UnsupportedMessage},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    auto [tx, rx] = async::channel<DiscoveryEvent>(8);
    async::CancellationToken token;
    // Spawned on a fresh strand with use_future, so the test thread can block on the returned
    // Status.
    auto done =
        asio::co_spawn(async::new_strand(), discovery::run_mdns(c.identity, c.interfaces, std::move(tx), token, 38421),
                       asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.what;
    Status result = done.get();
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    EXPECT_EQ(count(capture, "Bonjour discovery stopped", log::Level::Warning), 1u) << c.what;
    auto event = rx.try_receive();
    ASSERT_TRUE(event) << c.what;
    EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Limited>(event->value)) << c.what;
    EXPECT_FALSE(rx.try_receive()) << c.what;
  }
}

// With no interfaces the run stays alive until cancelled. Cancelling ends it within 3 seconds with
// success, no events and no discovery logs.
TEST(RunMdns, CancellationEndsTheRunQuietly) {
  log::Capture capture;
  auto [tx, rx] = async::channel<DiscoveryEvent>(8);
  async::CancellationToken token;
  // No eligible interface: the daemon registers and browses on none.
  auto done =
      asio::co_spawn(async::new_strand(), discovery::run_mdns(make_identity("Desk"), {}, std::move(tx), token, 38421),
                     asio::use_future);
  // Still running after 300 ms shows the run does not end on its own.
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  const auto cancelled_at = std::chrono::steady_clock::now();
  token.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s);
  EXPECT_TRUE(done.get().ok());
  EXPECT_FALSE(rx.try_receive());
  for (const auto& r : capture.records()) EXPECT_NE(r.target, discovery::kLogTarget) << r.message;
}

// --- Two hosts on one LAN (network namespaces; needs root) ---------------------

class MdnsNetns : public ::testing::Test {
 protected:
  // Per-host state. events receives that host's DiscoveryEvents, and done completes when its
  // run_mdns returns.
  struct Host {
    int index = 0;
    std::uint16_t port = 0;
    discovery::IdentityRef identity;
    async::Receiver<DiscoveryEvent> events;
    async::CancellationToken token;
    std::future<Status> done;
  };

  // Skips when the namespace bed cannot be made. mdns_redeliver is cut to 1 s so the repeat report
  // the two-host test waits 3 s for can arrive.
  void SetUp() override {
    std::string why_not;
    bed_ = kelm::testing::netns::Bed::make("kqdns", 2, why_not);
    if (!bed_) GTEST_SKIP() << "DNS-SD test between hosts skipped: " << why_not;
    // Nothing runs between tests, so the timing can change here.
    saved_timing_ = async::timing();
    async::Timing t = saved_timing_;
    t.mdns_redeliver = 1s;
    async::set_timing(t);
  }

  void TearDown() override {
    if (!bed_) return;
    // Every host is cancelled before any is waited on, so the hosts stop side by side.
    for (auto& h : hosts_) h.token.cancel();
    for (auto& h : hosts_) {
      if (!h.done.valid()) continue;
      // Bounded: the run asks its daemon to stop and waits at most 2 seconds.
      if (h.done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "host " << h.index << " did not stop";
        std::abort();  // the future's destructor would wait for ever
      }
    }
    // The timing is restored only after every run has ended.
    async::set_timing(saved_timing_);
  }

  // run_mdns on a thread inside the host's namespace, so the daemon's
  // thread and sockets live there too.
  Host& start(int index, std::uint16_t port, const std::string& name) {
    // hosts_ has room reserved for two, so the returned reference stays valid for at most two
    // start() calls.
    Host& h = hosts_.emplace_back();
    h.index = index;
    h.port = port;
    h.identity = make_identity(name);
    auto [tx, rx] = async::channel<DiscoveryEvent>(128);
    h.events = std::move(rx);
    // The host's only interface: the bed's address for this index with a /24 mask.
    const std::vector<ifs::LanInterface> list = {{kelm::testing::netns::Bed::ipv4(index), ip("255.255.255.0")}};
    auto* bed = bed_.get();
    // Everything is captured by value, because the thread may outlive this call and Host's members
    // are moved into the lambda.
    auto run = [bed, index, port, list, id = h.identity, token = h.token, tx = std::move(tx)]() mutable {
      return bed->in_host(index, [&]() -> Status {
        asio::io_context io;
        // Stays InvalidState if the coroutine ends with an exception instead of a Status.
        Status result = KelmError::InvalidState;
        auto task = discovery::run_mdns(id, list, std::move(tx), token, port);
        auto finished = [&result](std::exception_ptr e, Status s) {
          if (!e) result = s;
        };
        asio::co_spawn(io, std::move(task), std::move(finished));
        // Blocks this namespace thread until the io_context runs out of work.
        io.run();
        return result;
      });
    };
    // A future from std::async blocks in its destructor, which is why TearDown aborts instead of
    // returning with a host still running.
    h.done = std::async(std::launch::async, std::move(run));
    return h;
  }

  // The first Found event that is not from `self`; fails on our own id.
  static std::optional<Candidate> found(Host& h, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The remaining time is recomputed on each pass; the 1 ms floor avoids a zero or negative
      // wait just before the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto e = next_event(h.events, std::max(left, 1ms));
      if (!e) continue;
      // Any event other than Found counts as a failure but does not end the wait.
      auto* f = std::get_if<DiscoveryEvent::Found>(&e->value);
      if (!f) {
        ADD_FAILURE() << "host " << h.index << ": an event other than Found";
        continue;
      }
      EXPECT_NE(f->candidate.device_id, h.identity->device_id) << "a device found itself";
      return f->candidate;
    }
    return std::nullopt;
  }

  std::unique_ptr<kelm::testing::netns::Bed> bed_;
  async::Timing saved_timing_;
  std::vector<Host> hosts_ = [] {
    std::vector<Host> v;
    v.reserve(2);  // references handed out by start() stay valid
    return v;
  }();
};

// Each host must find the other at the bed address and port it was started with, within 10 s.
TEST_F(MdnsNetns, TwoHostsFindEachOtherUntilOneLeaves) {
  log::Capture capture;
  Host& one = start(1, 38421, "Study desk");
  Host& two = start(2, 38422, "Kitchen laptop");
  const Candidate one_seen_by_two{one.identity->device_id, "Study desk", {kelm::testing::netns::Bed::ipv4(1), 38421}};
  const Candidate two_seen_by_one{
      two.identity->device_id, "Kitchen laptop", {kelm::testing::netns::Bed::ipv4(2), 38422}};

  EXPECT_EQ(found(one, 10s), two_seen_by_one);
  EXPECT_EQ(found(two, 10s), one_seen_by_two);
  // Reported again while the service lives.
  EXPECT_EQ(found(one, 3s), two_seen_by_one);

  // Host two leaves: its goodbye removes it at host one, whose reports stop.
  two.token.cancel();
  ASSERT_EQ(two.done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(two.done.get().ok());
  // For 2.5 s after host two stops, reports still queued are drained, and each of them must be for
  // host two.
  const auto settle = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < settle) {
    if (auto c = found(one, 100ms)) {
      EXPECT_EQ(*c, two_seen_by_one);
    }
  }
  // After that drain, host one must report nothing for another 2.5 s.
  EXPECT_EQ(found(one, 2500ms), std::nullopt);

  one.token.cancel();
  ASSERT_EQ(one.done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(one.done.get().ok());
  // Each host announced its service once, and neither logged a stop or daemon-error warning.
  EXPECT_EQ(count(capture, "Bonjour service announced", log::Level::Info), 2u);
  EXPECT_EQ(count(capture, "Bonjour discovery stopped", log::Level::Warning), 0u);
  EXPECT_EQ(count(capture, "Bonjour daemon reported a discovery error", log::Level::Warning), 0u);
}

}  // namespace
