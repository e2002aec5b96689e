/*
 * Tests run_udp_once and run_udp against real sockets on a network-namespace bed. The device under
 * test sits at net::kLocalAddress, and peers sit at net::peer_address(n). The observer socket,
 * bound to the discovery port on the peer host, sees the device's broadcasts and sends it peer
 * datagrams; further per-host sockets play other senders. Tests check several behaviours: requests
 * are broadcast each period, answers are reported as Found events, requests are answered once per
 * period, datagrams are refused by size and content, and at most 128 senders are handled per
 * period. They also check that a busy port becomes Limited, that failed broadcasts are logged, and
 * that the port is released.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "discovery/udp.hpp"
#include "netns.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/timing.hpp"
#include "platform/log/log.hpp"
#include "security/identity/identity.hpp"
#include "support/address.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace async = kelm::platform::async;
namespace discovery = kelm::discovery;
namespace ifs = kelm::discovery::interfaces;
namespace log = kelm::platform::log;
namespace net = kelm::test::netns;
using discovery::Advertisement;
using discovery::DiscoveryEvent;
using kelm::error::Status;

using kelm::test::ip;

// Builds "bm_" plus 64 hex digits cycling from n; for example, n = 2 gives "23456789abcdef01…".
// Hosts 16 apart therefore share an id.
std::string peer_id(int n) {
  std::string hex = "0123456789abcdef";
  std::string id = "bm_";
  for (int i = 0; i < 64; ++i) id += hex[(n + i) % 16];
  return id;
}

// protocol defaults to 2, the value the device writes in its own adverts.
std::string advert(const char* type, int host, std::uint16_t port, std::uint8_t protocol = 2) {
  return discovery::write_advertisement(
      Advertisement{type, protocol, peer_id(host), "Peer " + std::to_string(host), port});
}

// One interface: the device's own address with a /24 mask.
const std::vector<ifs::LanInterface> kLocalSubnet = {{ip(net::kLocalAddress), ip("255.255.255.0")}};

class UdpDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable bed, every test in the suite is skipped.
    if (!net::unavailable_reason().empty()) {
      GTEST_SKIP() << net::unavailable_reason();
    }
    auto id = kelm::security::identity::generate("Laptop");
    identity = std::make_shared<const kelm::security::identity::Identity>(std::move(id).value());
    observer = net::peer_socket("0.0.0.0", discovery::kUdpPort);
    ASSERT_TRUE(observer) << "the peer host's discovery port";
  }

  void TearDown() override {
    if (done.valid()) {
      EXPECT_TRUE(stop());
    }
  }

  // run_udp_once and run_udp take the same arguments. Port 38421 is the session port the device
  // advertises.
  template <class Run>
  void start(Run run, std::vector<ifs::LanInterface> list) {
    auto [tx, rx] = async::channel<DiscoveryEvent>(128);
    events = std::move(rx);
    done = asio::co_spawn(async::new_strand(), run(identity, std::move(list), std::move(tx), token, 38421),
                          asio::use_future);
  }
  void start_once(std::vector<ifs::LanInterface> list = kLocalSubnet) {
    start(discovery::run_udp_once, std::move(list));
  }

  bool stop() {
    token.cancel();
    // done.get() consumes the future, so TearDown will not call stop() again once this has
    // returned true.
    if (done.wait_for(5s) != std::future_status::ready) return false;
    EXPECT_TRUE(done.get().ok());
    return true;
  }

  std::string own(const char* type) {
    // The exact bytes the device sends for its own adverts. They match only because start passed
    // the same identity and port 38421.
    return discovery::write_advertisement(Advertisement{type, 2, identity->device_id, identity->device_name, 38421});
  }

  // Waits for the next request broadcast on the peer host, which also marks
  // the start of a new period.
  bool next_broadcast(std::chrono::milliseconds limit = 3000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto d = net::receive(observer, 100ms);
      // Other datagrams are skipped until the limit. A match must come from the device's address
      // and from the discovery port itself.
      if (d && d->bytes == own("DISCOVER")) {
        EXPECT_EQ(d->address, net::kLocalAddress);
        EXPECT_EQ(d->port, discovery::kUdpPort);
        return true;
      }
    }
    return false;
  }

  std::optional<DiscoveryEvent> next_event(std::chrono::milliseconds limit = 2000ms) {
    bool finished = false;
    // The finished flag is not checked; only whether an event came in time matters.
    return events.receive_blocking_for(limit, finished);
  }

  std::optional<discovery::Candidate> next_found(std::chrono::milliseconds limit = 2000ms) {
    auto e = next_event(limit);
    if (!e) return std::nullopt;
    // Any event of another kind counts as a test failure, not just an absence.
    auto* found = std::get_if<DiscoveryEvent::Found>(&e->value);
    if (!found) {
      ADD_FAILURE() << "expected a Found event";
      return std::nullopt;
    }
    return found->candidate;
  }

  discovery::Candidate peer_candidate(int host, std::uint16_t port) {
    // The endpoint combines the sender's address with the port from the advert, not the socket's
    // source port.
    return {peer_id(host), "Peer " + std::to_string(host), {ip(net::peer_address(host)), port}};
  }

  discovery::IdentityRef identity;
  net::Fd observer;
  async::Receiver<DiscoveryEvent> events;
  async::CancellationToken token;
  std::future<Status> done;
};

TEST_F(UdpDiscovery, BroadcastsItsRequestAndReportsAnswersWithoutAnsweringThem) {
  start_once();
  ASSERT_TRUE(next_broadcast());
  ASSERT_TRUE(net::send_to(observer, advert("DISCOVER_RESPONSE", 2, 40001), net::kLocalAddress, discovery::kUdpPort));
  EXPECT_EQ(next_found(), peer_candidate(2, 40001));
  // An answer draws no answer; the device's own broadcasts, which come back
  // to it, are no peers.
  auto d = net::receive(observer, 500ms);
  if (d) {
    EXPECT_EQ(d->bytes, own("DISCOVER"));
  }
  // The device's own broadcast echoed back produced no event.
  EXPECT_FALSE(next_event(300ms));
}

TEST_F(UdpDiscovery, AnswersARequestAtItsSourceOncePerPeriod) {
  start_once();
  // The asker and marker bind ephemeral ports on peer hosts 3 and 4, so any answer must go to the
  // request's source address and port.
  net::Fd asker = net::peer_socket(net::peer_address(3), 0);
  net::Fd marker = net::peer_socket(net::peer_address(4), 0);
  ASSERT_TRUE(asker && marker);
  ASSERT_TRUE(next_broadcast());

  ASSERT_TRUE(net::send_to(asker, advert("DISCOVER", 3, 40002), net::kLocalAddress, discovery::kUdpPort));
  auto answer = net::receive(asker, 2000ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, own("DISCOVER_RESPONSE"));
  EXPECT_EQ(answer->address, net::kLocalAddress);
  EXPECT_EQ(answer->port, discovery::kUdpPort);
  // The session port it advertises, not the port it sent from.
  EXPECT_EQ(next_found(), peer_candidate(3, 40002));

  // Again in the same period: neither answered nor reported.
  ASSERT_TRUE(net::send_to(asker, advert("DISCOVER", 3, 40002), net::kLocalAddress, discovery::kUdpPort));
  // The marker's response is sent after the repeated request, so its Found shows the repeat has
  // been read and was not reported.
  ASSERT_TRUE(net::send_to(marker, advert("DISCOVER_RESPONSE", 4, 40004), net::kLocalAddress, discovery::kUdpPort));
  EXPECT_EQ(next_found(), peer_candidate(4, 40004));
  EXPECT_FALSE(net::receive(asker, 200ms));

  // The next period handles it again.
  ASSERT_TRUE(next_broadcast());
  ASSERT_TRUE(net::send_to(asker, advert("DISCOVER", 3, 40002), net::kLocalAddress, discovery::kUdpPort));
  EXPECT_TRUE(net::receive(asker, 2000ms));
  EXPECT_EQ(next_found(), peer_candidate(3, 40002));
}

TEST_F(UdpDiscovery, ReadsDatagramsUpTo2048BytesAndDropsRefusedOnes) {
  // Pads with trailing spaces after the JSON, so size is the only thing that changes.
  auto padded = [](std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
  };
  struct Case {
    int host;
    std::string bytes;
    bool reported;
  };
  const std::string own_id_request =
      discovery::write_advertisement(Advertisement{"DISCOVER", 2, identity->device_id, "Impostor", 40000});
  // In order, the cases are: 2048 bytes (accepted), 2049 and 4000 bytes, the device's own id,
  // protocol 1, truncated JSON, a capitalised id with port 4, port 0, and one plain response
  // (accepted). Only hosts 10 and 18 are reported, with ports 40010 and 40018.
  const std::vector<Case> cases = {
      {10, padded(advert("DISCOVER", 10, 40010), 2048), true},
      {11, padded(advert("DISCOVER", 11, 40011), 2049), false},
      {12, padded(advert("DISCOVER", 12, 40012), 4000), false},
      {13, own_id_request, false},
      {14, advert("DISCOVER", 14, 40014, 1), false},
      {15, "{\"type\":\"DISCOVER\"", false},
      {16, discovery::write_advertisement(Advertisement{"DISCOVER", 2, "bm_" + std::string(64, 'A'), "Peer", 4}),
       false},
      {17, advert("DISCOVER", 17, 0), false},
      {18, advert("DISCOVER_RESPONSE", 18, 40018), true},
  };
  std::vector<net::Fd> sockets;
  for (const auto& c : cases) {
    sockets.push_back(net::peer_socket(net::peer_address(c.host), 0));
    ASSERT_TRUE(sockets.back());
  }
  start_once();
  ASSERT_TRUE(next_broadcast());
  for (std::size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(net::send_to(sockets[i], cases[i].bytes, net::kLocalAddress, discovery::kUdpPort));

  std::vector<discovery::Candidate> want;
  // The expected port is 40000 plus the host number, matching each accepted advert.
  for (const auto& c : cases)
    if (c.reported) want.push_back(peer_candidate(c.host, static_cast<std::uint16_t>(40000 + c.host)));
  std::vector<discovery::Candidate> got;
  while (got.size() < want.size())
    if (auto f = next_found())
      got.push_back(*f);
    else
      break;
  // Compared in order, so Found events follow the order the datagrams were sent.
  EXPECT_EQ(got, want);
  EXPECT_FALSE(next_event(200ms));
  // Only the accepted request (the 2048-byte one) was answered.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The first socket gets a full second to receive its answer; the others get 50 ms to show that
    // none was sent.
    bool answered = net::receive(sockets[i], i == 0 ? 1000ms : 50ms).has_value();
    EXPECT_EQ(answered, i == 0) << "host " << cases[i].host;
  }
}

TEST_F(UdpDiscovery, HandlesAtMost128SendersPerPeriod) {
  std::vector<net::Fd> sockets;
  // Hosts 3 to 130 give 128 sockets. Ids repeat every 16 hosts, so the results are collected by
  // device name.
  for (int host = 3; host <= 130; ++host) {
    sockets.push_back(net::peer_socket(net::peer_address(host), 0));
    ASSERT_TRUE(sockets.back());
  }
  start_once();
  ASSERT_TRUE(next_broadcast());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    int host = 3 + static_cast<int>(i);
    ASSERT_TRUE(
        net::send_to(sockets[i], advert("DISCOVER_RESPONSE", host, 40000), net::kLocalAddress, discovery::kUdpPort));
  }
  // The device's own broadcast came back first and took one of the 128 places.
  std::set<std::string> hosts;
  while (auto f = next_found(1000ms)) hosts.insert(f->device_name);
  // 128 places minus the device's own echo leaves 127 peers; host 130, which sent last, has no
  // place.
  EXPECT_EQ(hosts.size(), 127u);
  EXPECT_FALSE(hosts.contains("Peer 130"));

  // A new period clears the count, so host 130 is handled.
  ASSERT_TRUE(next_broadcast());
  ASSERT_TRUE(
      net::send_to(sockets.back(), advert("DISCOVER_RESPONSE", 130, 40000), net::kLocalAddress, discovery::kUdpPort));
  EXPECT_EQ(next_found(), peer_candidate(130, 40000));
}

TEST_F(UdpDiscovery, BusyPortIsReportedAsLimitedOnEveryAttempt) {
  log::Capture capture;
  // Holding the discovery port on the device's own host makes every bind attempt fail.
  net::Fd blocker = net::local_socket("0.0.0.0", discovery::kUdpPort);
  ASSERT_TRUE(blocker);
  start(discovery::run_udp, kLocalSubnet);
  for (int i = 0; i < 2; ++i) {
    // One Limited event per failed attempt; two in a row show that run_udp keeps retrying.
    auto e = next_event(3000ms);
    ASSERT_TRUE(e);
    EXPECT_TRUE(std::holds_alternative<DiscoveryEvent::Limited>(e->value));
  }
  int stopped = 0;
  for (const auto& r : capture.records())
    if (r.message == "UDP discovery stopped") {
      ++stopped;
      EXPECT_EQ(r.level, log::Level::Warning);
      EXPECT_EQ(r.target, "brackenmoor_kelm::discovery");
      // Each "UDP discovery stopped" warning carries no fields.
      EXPECT_TRUE(r.fields.empty());
    }
  EXPECT_GE(stopped, 2);

  // Once the port is free, the next attempt runs.
  blocker = net::Fd();
  EXPECT_TRUE(next_broadcast());
}

TEST_F(UdpDiscovery, FailedBroadcastIsLoggedAndTheNextInterfaceStillServed) {
  log::Capture capture;
  // No route in this network for the limited broadcast 255.255.255.255.
  start_once({{ip(net::kLocalAddress), ip("0.0.0.0")}, {ip(net::kLocalAddress), ip("255.255.255.0")}});
  ASSERT_TRUE(next_broadcast());
  bool logged = false;
  for (const auto& r : capture.records())
    if (r.message == "Nearby broadcast could not be sent") {
      logged = true;
      EXPECT_EQ(r.level, log::Level::Warning);
      ASSERT_EQ(r.fields.size(), 1u);
      EXPECT_EQ(r.fields[0].name, "os_error");
      // The OS error is logged as "Some(<errno>)", here ENETUNREACH.
      EXPECT_EQ(r.fields[0].value, "Some(" + std::to_string(ENETUNREACH) + ")");
    }
  EXPECT_TRUE(logged);
}

// The next attempt binds the same port 2 s later: an attempt that has ended
// holds it no longer, whatever its datagram reader was doing.
TEST_F(UdpDiscovery, AnEndedAttemptLeavesThePortFree) {
  start_once();
  ASSERT_TRUE(next_broadcast());
  ASSERT_TRUE(net::send_to(observer, advert("DISCOVER_RESPONSE", 2, 40001), net::kLocalAddress, discovery::kUdpPort));
  EXPECT_EQ(next_found(), peer_candidate(2, 40001));
  ASSERT_TRUE(stop());
  // Binding succeeds on the device's own host, so the stopped attempt holds the socket no longer.
  EXPECT_TRUE(net::local_socket("0.0.0.0", discovery::kUdpPort));
}

TEST_F(UdpDiscovery, EmptyListOpensNoSocket) {
  log::Capture capture;
  start(discovery::run_udp, {});
  // Waits two retry intervals, so a run_udp that did attempt to bind would have done so by now.
  std::this_thread::sleep_for(async::timing().udp_retry * 2);
  EXPECT_TRUE(net::local_socket("0.0.0.0", discovery::kUdpPort));
  EXPECT_FALSE(next_event(100ms));
  EXPECT_FALSE(net::receive(observer, 100ms));
  ASSERT_TRUE(stop());
  // An empty list produces no log records at all, not even a warning.
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
