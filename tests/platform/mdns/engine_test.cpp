/*
 * Drives the mDNS engine through a simulated link in fake time, where each node's engine sends,
 * receives and reports events only through the calls the test makes. `Link::run_for` advances
 * every engine to the earliest pending deadline. After each step `collect` drains packets and
 * events until the link is quiet, delivering multicast to every attached node and unicast by
 * address. Packets that reach no node are kept as strays for inspection. Tests cover the probe and
 * announce sequence, resolution by a browsing peer, goodbyes, expiry, query answering and
 * conflicts. They also inject responses from outside the simulation and bound the cache under a
 * flood.
 */
#include "platform/mdns/engine.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace mdns = kelm::platform::mdns;
namespace dns = mdns::dns;
using mdns::Clock;
using mdns::Engine;
using mdns::Ipv4;

const std::string kType = "_bm-kelm._tcp.local.";
const Ipv4 kMask{255, 255, 255, 0};

dns::Name N(const std::string& text) { return dns::Name::parse(text).value(); }

mdns::ServiceDescription service(const std::string& label, const std::string& addresses,
                                 const std::string& name = "Desk") {
  // `.value()` throws if the description is refused, so each test starts from a valid service;
  // addresses are given as one comma-separated string.
  return mdns::describe(kType, label, label + ".local.", addresses, 38421,
                        {{"device_id", "bm_" + std::string(64, 'a')},
                         {"device_name", name},
                         {"platform", "macos"},
                         {"app_version", "0.2.3"},
                         {"protocol_version", "2"}})
      .value();
}

struct Node {
  // Each node gets its own seed, so engines can differ in random choices while every run stays the
  // same.
  Node(Ipv4 a, std::uint32_t seed) : engine(seed), address(a) {}
  Engine engine;
  Ipv4 address;
  bool attached = true;
  std::vector<mdns::DaemonEvent> daemon_events;
  std::vector<mdns::ServiceEvent> service_events;
  std::vector<std::pair<Clock::time_point, dns::Message>> sent;

  // Keeps every resolution in arrival order, so a service that resolves again appears more than
  // once.
  std::vector<mdns::ResolvedService> resolved() const {
    std::vector<mdns::ResolvedService> out;
    for (const auto& e : service_events)
      if (auto* r = std::get_if<mdns::Resolved>(&e)) out.push_back(r->service);
    return out;
  }
  std::vector<std::string> removed() const {
    std::vector<std::string> out;
    for (const auto& e : service_events)
      if (auto* r = std::get_if<mdns::Removed>(&e)) out.push_back(r->full_name);
    return out;
  }
};

// One simulated link: every multicast reaches every attached node (the
// sender too, as the kernel loops it back), unicast reaches its address.
class Link {
 public:
  // Simulated time starts well past the clock's zero point and moves only in `run_for`.
  Clock::time_point now = Clock::time_point{} + 1000h;

  Node& add(Ipv4 address) {
    // Seeds run 1, 2, … by order of addition, and each node joins interface 1 with the shared /24
    // mask.
    nodes_.push_back(std::make_unique<Node>(address, static_cast<std::uint32_t>(nodes_.size() + 1)));
    nodes_.back()->engine.add_interface(1, address, kMask, now);
    return *nodes_.back();
  }

  // Packets addressed from outside the simulation.
  void inject(Node& to, const dns::Message& m, Ipv4 from, std::uint16_t port = 5353, bool ttl255 = true) {
    // The packet is delivered directly to one engine as if from `from`, and whatever it triggers
    // is collected at once.
    auto bytes = dns::serialize(m);
    to.engine.receive(1, bytes, from, port, ttl255, now);
    collect();
  }

  void run_for(Clock::duration d) {
    const auto end = now + d;
    while (now < end) {
      // Each engine is advanced to the same moment before any packets move, so timers fire before
      // delivery.
      for (auto& n : nodes_) n->engine.advance(now);
      collect();
      auto next = end;
      for (auto& n : nodes_) next = std::min(next, n->engine.next_deadline());
      // Jumps to the earliest deadline but always moves at least 1 ms, so a deadline that is
      // already due cannot stall the loop.
      now = std::max(next, now + 1ms);
    }
  }

  // Packets the nodes sent that went nowhere but to the test (unicast off-link).
  std::vector<mdns::OutPacket> stray;

 private:
  void collect() {
    // Delivering a packet can make receivers queue replies, so passes repeat until no node sent
    // anything.
    bool more = true;
    while (more) {
      more = false;
      for (auto& n : nodes_) {
        for (auto& e : n->engine.take_daemon_events()) n->daemon_events.push_back(e);
        for (auto& [id, e] : n->engine.take_service_events()) n->service_events.push_back(e);
        for (auto& p : n->engine.take_packets()) {
          // A detached node's packets are dropped unrecorded, which models an unplugged device.
          if (!n->attached) continue;
          more = true;
          n->sent.emplace_back(now, *dns::parse(p.bytes));
          bool delivered = false;
          for (auto& to : nodes_) {
            if (!to->attached || (!p.multicast && to->address != p.address)) continue;
            // Every delivery claims to come from port 5353 with a hop limit of 255, so the engine
            // always treats link traffic as local.
            to->engine.receive(1, p.bytes, n->address, 5353, true, now);
            delivered = true;
          }
          // Only unicast can land here, to an address that no node holds.
          if (!delivered) stray.push_back(p);
        }
      }
    }
  }
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Node a publishes "bm-aaaa"; node b browses for its type.
struct PublishedOnALink {
  // Members `link`, `a` and `b` are built before this body runs, so both nodes already exist and
  // each registration starts at the link's current time.
  explicit PublishedOnALink(int browse_id = 1) {
    a.engine.register_service(service("bm-aaaa", "10.0.0.1"), link.now);
    b.engine.browse(browse_id, N(kType), link.now);
  }
  Link link;
  Node& a = link.add({10, 0, 0, 1});
  Node& b = link.add({10, 0, 0, 2});
};

TEST(MdnsEngine, PeerResolvesARegisteredService) {
  PublishedOnALink on(7);
  auto& [link, a, b] = on;
  link.run_for(5s);

  auto got = b.resolved();
  ASSERT_EQ(got.size(), 1u);
  // The instance name joins the label and the service type, and the host is the label under
  // "local.".
  EXPECT_EQ(got[0].full_name, "bm-aaaa._bm-kelm._tcp.local.");
  EXPECT_EQ(got[0].host, "bm-aaaa.local.");
  EXPECT_EQ(got[0].port, 38421);
  EXPECT_EQ(got[0].addresses, (std::vector<Ipv4>{{10, 0, 0, 1}}));
  EXPECT_EQ(got[0].property("device_name"), "Desk");
  EXPECT_EQ(got[0].property("protocol_version"), "2");
  EXPECT_EQ(got[0].txt.size(), 5u);
  // The publisher reports its announcement exactly once.
  ASSERT_EQ(a.daemon_events.size(), 1u);
  EXPECT_EQ(std::get<mdns::Announced>(a.daemon_events[0]).full_name, "bm-aaaa._bm-kelm._tcp.local.");
}

TEST(MdnsEngine, OwnServiceIsReportedAndRepeatsAreNot) {
  Link link;
  Node& a = link.add({10, 0, 0, 1});
  a.engine.register_service(service("bm-aaaa", "10.0.0.1"), link.now);
  a.engine.browse(1, N(kType), link.now);
  link.run_for(30s);
  // Though the announcement is looped back twice, the node's own service resolves only once.
  ASSERT_EQ(a.resolved().size(), 1u);
  EXPECT_EQ(a.resolved()[0].full_name, "bm-aaaa._bm-kelm._tcp.local.");
}

TEST(MdnsEngine, ProbesThreeTimesThenAnnouncesTwice) {
  Link link;
  Node& a = link.add({10, 0, 0, 1});
  a.engine.register_service(service("bm-aaaa", "10.0.0.1,192.168.1.20"), link.now);
  link.run_for(5s);
  ASSERT_GE(a.sent.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    const auto& [at, m] = a.sent[i];
    EXPECT_FALSE(m.is_response());
    ASSERT_EQ(m.questions.size(), 2u);
    // Probes are queries for type ANY that ask for unicast replies, with the proposed records in
    // the authority section without the flush bit.
    EXPECT_TRUE(m.questions[0].unicast_response);
    EXPECT_EQ(m.questions[0].type, dns::kAny);
    EXPECT_EQ(m.authorities.size(), 4u);  // SRV, TXT and two A records
    for (const auto& r : m.authorities) EXPECT_FALSE(r.cache_flush);
    if (i > 0) {
      EXPECT_EQ(at - a.sent[i - 1].first, 250ms);
    }
  }
  // The first probe leaves within 250 ms of registration.
  EXPECT_LE(a.sent[0].first - (link.now - 5s), 250ms);
  for (int i = 3; i < 5; ++i) {
    const auto& m = a.sent[i].second;
    EXPECT_TRUE(m.is_response());
    EXPECT_EQ(m.answers.size(), 6u);  // two PTR, SRV, TXT, two A
    for (const auto& r : m.answers) {
      EXPECT_EQ(r.ttl, mdns::kRecordTtl);
      // Flush is set on every record but the shared PTR records.
      EXPECT_EQ(r.cache_flush, r.type != dns::kPtr);
    }
  }
  EXPECT_EQ(a.sent[4].first - a.sent[3].first, 1s);
  EXPECT_EQ(a.sent.size(), 5u);  // then quiet: nobody asks
}

TEST(MdnsEngine, GoodbyeRemovesAtOnce) {
  PublishedOnALink on;
  auto& [link, a, b] = on;
  link.run_for(5s);
  ASSERT_EQ(b.resolved().size(), 1u);
  a.engine.shut_down(link.now);
  // Removal comes from the zero-TTL goodbye rather than from expiry, well inside 1.5 s.
  link.run_for(1500ms);
  EXPECT_EQ(b.removed(), std::vector<std::string>{"bm-aaaa._bm-kelm._tcp.local."});
  const auto& goodbye = a.sent.back().second;
  EXPECT_TRUE(goodbye.is_response());
  for (const auto& r : goodbye.answers) EXPECT_EQ(r.ttl, 0u);
}

TEST(MdnsEngine, VanishedDeviceExpiresWithinTwoMinutes) {
  PublishedOnALink on;
  auto& [link, a, b] = on;
  link.run_for(5s);
  ASSERT_EQ(b.resolved().size(), 1u);
  a.attached = false;  // unplugged: no goodbye
  link.run_for(90s);
  EXPECT_TRUE(b.removed().empty());
  // The removal falls between about 95 s and 130 s after resolution.
  link.run_for(35s);
  EXPECT_EQ(b.removed().size(), 1u);
}

TEST(MdnsEngine, LiveDeviceStaysThroughRefreshes) {
  PublishedOnALink on;
  auto& [link, a, b] = on;
  link.run_for(400s);
  EXPECT_EQ(b.resolved().size(), 1u);
  EXPECT_TRUE(b.removed().empty());
  // The traffic stays modest: refreshes near the end of each lifetime.
  EXPECT_LT(a.sent.size() + b.sent.size(), 60u);
}

// Records of a service that lives outside the simulation.
dns::Message foreign(const std::string& label, std::uint16_t port, const std::string& txt, Ipv4 address,
                     std::uint32_t ttl = 120) {
  dns::Message m;
  // PTR is shared and sent without flush, while SRV, TXT and A are unique to the peer and carry
  // it.
  m.flags = dns::Message::kResponse | dns::Message::kAuthoritative;
  const auto full = N(label + "." + kType);
  const auto host = N(label + ".local.");
  auto add = [&](dns::Name name, std::uint16_t type, dns::RData data, bool flush) {
    dns::Record r;
    r.name = std::move(name);
    r.type = type;
    r.ttl = ttl;
    r.cache_flush = flush;
    r.data = std::move(data);
    m.answers.push_back(std::move(r));
  };
  add(N(kType), dns::kPtr, full, false);
  add(full, dns::kSrv, dns::Srv{0, 0, port, host}, true);
  add(full, dns::kTxt, dns::Txt{{txt}}, true);
  add(host, dns::kA, address, true);
  return m;
}

TEST(MdnsEngine, ResolvesAgainWhenRecordsChange) {
  Link link;
  Node& b = link.add({10, 0, 0, 2});
  b.engine.browse(1, N(kType), link.now);
  // The injected response contains every record, so the peer resolves at once without a query.
  link.inject(b, foreign("peer", 38421, "device_name=One", {10, 0, 0, 9}), {10, 0, 0, 9});
  ASSERT_EQ(b.resolved().size(), 1u);
  link.run_for(2s);
  link.inject(b, foreign("peer", 38421, "device_name=Two", {10, 0, 0, 9}), {10, 0, 0, 9});
  // Changed TXT alone is enough to report the service again, with the new value.
  ASSERT_EQ(b.resolved().size(), 2u);
  EXPECT_EQ(b.resolved()[1].property("device_name"), "Two");
  link.run_for(2s);
  // Only the A record's address changes; the source address stays the same.
  link.inject(b, foreign("peer", 38421, "device_name=Two", {10, 0, 0, 10}), {10, 0, 0, 9});
  link.run_for(2s);
  // The flush bit retires the old address one second later.
  EXPECT_EQ(b.resolved().back().addresses, (std::vector<Ipv4>{{10, 0, 0, 10}}));
  link.inject(b, foreign("peer", 38421, "device_name=Two", {10, 0, 0, 10}), {10, 0, 0, 9});
  const auto count = b.resolved().size();
  link.run_for(1s);
  EXPECT_EQ(b.resolved().size(), count);  // the same records again change nothing
  EXPECT_TRUE(b.removed().empty());
}

TEST(MdnsEngine, AsksForWhatIsMissing) {
  Link link;
  Node& b = link.add({10, 0, 0, 2});
  b.engine.browse(1, N(kType), link.now);
  auto only_ptr = foreign("peer", 1, "x=y", {10, 0, 0, 9});
  // Only the PTR record is kept, so the instance is known but cannot resolve.
  only_ptr.answers.resize(1);
  link.inject(b, only_ptr, {10, 0, 0, 9});
  link.run_for(50ms);
  bool asked = false;
  for (const auto& [at, m] : b.sent)
    for (const auto& q : m.questions) asked |= q.type == dns::kSrv && q.name == N("peer." + kType);
  EXPECT_TRUE(asked);
  // Without SRV, TXT and address, the instance is never reported.
  EXPECT_TRUE(b.resolved().empty());
}

TEST(MdnsEngine, AnswersQueriesByTheRules) {
  Link link;
  Node& a = link.add({10, 0, 0, 1});
  a.engine.register_service(service("bm-aaaa", "10.0.0.1"), link.now);
  link.run_for(5s);
  // The first answer of the last announcement is the service's PTR record, reused below as a known
  // answer.
  const auto own_ptr = a.sent.back().second.answers[0];
  ASSERT_EQ(own_ptr.type, dns::kPtr);

  auto query = [&](std::uint16_t port, std::optional<std::uint32_t> known_ttl, std::uint16_t id = 0) {
    dns::Message q;
    q.id = id;
    q.questions.push_back(dns::Question{N(kType), dns::kPtr, dns::kClassIn, false});
    if (known_ttl) {
      auto k = own_ptr;
      k.ttl = *known_ttl;
      q.answers.push_back(k);
    }
    const auto before = a.sent.size();
    link.inject(a, q, {10, 0, 0, 50}, port);
    // Replies are gathered from this node's own sends after the query.
    link.run_for(2s);  // past the shared-record delay and the one-second rate limit
    std::vector<dns::Message> replies;
    for (auto i = before; i < a.sent.size(); ++i) replies.push_back(a.sent[i].second);
    return replies;
  };

  auto plain = query(5353, std::nullopt);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].answers.size(), 1u);
  // The extra records that a resolver will need ride along in the additional section.
  EXPECT_EQ(plain[0].additionals.size(), 3u);  // SRV, TXT, A

  // A known answer whose full TTL is given suppresses the reply.
  EXPECT_TRUE(query(5353, 120).empty());  // the asker already knows it
  EXPECT_EQ(query(5353, 30).size(), 1u);  // less than half its lifetime left

  link.stray.clear();
  // A query from a port other than 5353 is answered by unicast to that port, echoing the id and
  // the question, with short TTLs.
  auto legacy = query(40000, std::nullopt, 77);
  // The asker is not a node, so the unicast reply lands among the strays.
  ASSERT_EQ(link.stray.size(), 1u);
  EXPECT_FALSE(link.stray[0].multicast);
  EXPECT_EQ(link.stray[0].port, 40000);
  auto reply = dns::parse(link.stray[0].bytes).value();
  EXPECT_EQ(reply.id, 77);
  ASSERT_EQ(reply.questions.size(), 1u);
  for (const auto& r : reply.answers) EXPECT_LE(r.ttl, 10u);

  // Unknown names and other classes draw nothing.
  dns::Message other;
  other.questions.push_back(dns::Question{N("_other._tcp.local."), dns::kPtr, dns::kClassIn, false});
  // Class 3 is not IN, so this question matches nothing either.
  other.questions.push_back(dns::Question{N(kType), dns::kPtr, 3, false});
  const auto before = a.sent.size();
  link.inject(a, other, {10, 0, 0, 50});
  link.run_for(2s);
  EXPECT_EQ(a.sent.size(), before);
}

TEST(MdnsEngine, IgnoresResponsesNotFromTheLinkOrThePort) {
  Link link;
  Node& b = link.add({10, 0, 0, 2});
  b.engine.browse(1, N(kType), link.now);
  // A response from a source port other than 5353 is ignored.
  link.inject(b, foreign("peer", 1, "x=y", {10, 0, 0, 9}), {10, 0, 0, 9}, 40000);
  // A sender outside the interface's /24 whose hop limit was not 255 is ignored too.
  link.inject(b, foreign("peer", 1, "x=y", {10, 0, 0, 9}), {192, 168, 5, 5}, 5353, false);
  EXPECT_TRUE(b.resolved().empty());
  link.inject(b, foreign("peer", 1, "x=y", {10, 0, 0, 9}), {192, 168, 5, 5}, 5353, true);
  EXPECT_EQ(b.resolved().size(), 1u);  // hop limit 255: sent on this link
}

TEST(MdnsEngine, ConflictingResponderDelaysAndIsReported) {
  Link link;
  Node& a = link.add({10, 0, 0, 1});
  a.engine.register_service(service("bm-aaaa", "10.0.0.1"), link.now);
  link.run_for(300ms);  // probing
  // A different port and address for the same instance conflict with the records being probed.
  link.inject(a, foreign("bm-aaaa", 9999, "x=y", {10, 0, 0, 77}), {10, 0, 0, 77});
  ASSERT_EQ(a.daemon_events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<mdns::DaemonError>(a.daemon_events[0]));
  link.run_for(1s);
  link.inject(a, foreign("bm-aaaa", 9999, "x=y", {10, 0, 0, 77}), {10, 0, 0, 77});
  // A second conflicting response during the delay adds no new error event.
  EXPECT_EQ(a.daemon_events.size(), 1u);  // reported once, not once per packet
  link.run_for(5s);
  ASSERT_EQ(a.daemon_events.size(), 2u);  // announced once the other side went quiet
  EXPECT_TRUE(std::holds_alternative<mdns::Announced>(a.daemon_events[1]));
}

TEST(MdnsEngine, CacheStaysBoundedUnderAFlood) {
  Link link;
  Node& b = link.add({10, 0, 0, 2});
  b.engine.browse(1, N(kType), link.now);
  // Each packet names a new instance, so without a bound every one would add a cache entry.
  for (int i = 0; i < 5000; ++i) {
    dns::Message m;
    m.flags = dns::Message::kResponse;
    dns::Record r;
    r.name = N(kType);
    r.type = dns::kPtr;
    r.ttl = 120;
    r.data = N("flood" + std::to_string(i) + "." + kType);
    m.answers.push_back(r);
    link.inject(b, m, {10, 0, 0, 66});
  }
  EXPECT_LE(b.engine.cache_size(), Engine::kMaxCache);
  link.run_for(1s);
  // PTR records alone never complete a service, so the flood resolves nothing.
  EXPECT_TRUE(b.resolved().empty());
}

TEST(MdnsEngine, NoInterfaceMeansNoTrafficAndNoAnnouncement) {
  // No interface is ever added, so the engine has nowhere to send.
  Engine e(1);
  auto now = Clock::time_point{} + 1000h;
  // The service is registered with an empty address list.
  e.register_service(service("bm-aaaa", ""), now);
  e.browse(1, N(kType), now);
  for (int i = 0; i < 100; ++i) {
    now += 100ms;
    e.advance(now);
  }
  // Ten seconds of advancing produce no packets and no events of either kind.
  EXPECT_TRUE(e.take_packets().empty());
  EXPECT_TRUE(e.take_daemon_events().empty());
  EXPECT_TRUE(e.take_service_events().empty());
}

}  // namespace
