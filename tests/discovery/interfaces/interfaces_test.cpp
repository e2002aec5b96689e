/*
 * Tests the LAN interface layer of discovery: strict IPv4 text parsing, the private-range and
 * subnet rules, and select_eligible's filtering, sorting and merging of system addresses. It also
 * tests eligible() over a replaceable interface source, and checks AddressReader against
 * system_addresses, including in a network namespace of its own. The InterfaceNotifications tests
 * run a watcher thread over a ScriptedSource installed through SourceGuard. That source counts
 * queries, so a test can wait until the watcher has polled a given number of times and then count
 * callbacks or Notify permits.
 */
#include "discovery/interfaces/interfaces.hpp"

#include "platform/async/notify.hpp"
#include "support/address.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kelm::error::KelmError;
using kelm::error::Result;
namespace ifs = kelm::discovery::interfaces;
using ifs::Ipv4;
using ifs::LanInterface;
using ifs::SystemAddress;

using kelm::test::ip;

// Builds one IPv4 system entry with a /24 default mask. Passing nullopt leaves the netmask unset,
// which select_eligible treats differently from a zero mask.
SystemAddress v4(std::string name, const char* addr, std::optional<const char*> mask = "255.255.255.0",
                 bool loopback = false) {
  SystemAddress a;
  a.name = std::move(name);
  a.loopback = loopback;
  a.family = SystemAddress::Family::Ipv4;
  a.address = ip(addr);
  if (mask) a.netmask = ip(*mask);
  return a;
}

// An IPv6 entry sets only name and family; select_eligible must skip it whatever its address
// fields hold.
SystemAddress v6(std::string name) {
  SystemAddress a;
  a.name = std::move(name);
  a.family = SystemAddress::Family::Ipv6;
  return a;
}

LanInterface lan(const char* addr, const char* mask) { return {ip(addr), ip(mask)}; }

// Installs a fake interface source for one scope and sets it back to nullptr at the end, so the
// fake does not reach later tests.
class SourceGuard {
 public:
  explicit SourceGuard(ifs::InterfaceSource s) { ifs::set_interface_source(std::move(s)); }
  ~SourceGuard() { ifs::set_interface_source(nullptr); }
};

// Only exactly four decimal parts of 0 to 255, with no leading zeros, empty parts or surrounding
// characters, parse.
TEST(Ipv4Text, ParsesOnlyStrictDottedDecimal) {
  struct Case {
    const char* text;
    std::optional<Ipv4> want;
  } cases[] = {
      {"192.168.1.20", Ipv4{192, 168, 1, 20}},
      {"0.0.0.0", Ipv4{0, 0, 0, 0}},
      {"255.255.255.255", Ipv4{255, 255, 255, 255}},
      {"010.0.0.1", std::nullopt},  // leading zeros are refused, as inet_pton does
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1.2.3.0004", std::nullopt},
      {"", std::nullopt},
      {"a.b.c.d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ifs::parse_ipv4(c.text), c.want) << c.text;
  // to_string gives the dotted form without padding.
  EXPECT_EQ(ifs::to_string(Ipv4{10, 0, 0, 9}), "10.0.0.9");
}

// The private ranges are 10/8, 172.16/12 and 192.168/16, and the cases sit just inside and just
// outside each edge. Shared space (100.64), link-local, loopback and public addresses are not
// private.
TEST(LanInterfaceRules, PrivateRangesAreExact) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},     {"10.255.0.1", true},      {"172.16.0.1", true},  {"172.31.255.254", true},
      {"192.168.0.1", true},  {"172.15.255.255", false}, {"172.32.0.1", false}, {"192.169.0.1", false},
      {"203.0.113.7", false}, {"169.254.3.4", false},    {"100.64.0.7", false}, {"127.0.0.1", false},
      {"11.0.0.1", false},    {"192.167.1.1", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(ifs::is_private(ip(addr)), want) << addr;
}

TEST(LanInterfaceRules, SubnetAndBroadcast) {
  struct Case {
    LanInterface iface;
    const char* broadcast;
  } cases[] = {
      {lan("192.168.1.20", "255.255.255.0"), "192.168.1.255"},  {lan("192.168.1.20", "255.255.0.0"), "192.168.255.255"},
      {lan("192.168.1.20", "255.255.255.255"), "192.168.1.20"}, {lan("192.168.1.20", "0.0.0.0"), "255.255.255.255"},
      {lan("10.77.0.3", "255.255.255.0"), "10.77.0.255"},
  };
  // broadcast() sets every bit the mask leaves clear, so a /32 gives the address itself and a zero
  // mask gives all ones.
  for (const auto& c : cases) EXPECT_EQ(ifs::to_string(c.iface.broadcast()), c.broadcast);

  EXPECT_TRUE(lan("192.168.1.20", "255.255.255.0").same_subnet(ip("192.168.1.255")));
  EXPECT_FALSE(lan("192.168.1.20", "255.255.255.0").same_subnet(ip("192.168.2.5")));
  EXPECT_TRUE(lan("192.168.1.20", "255.255.0.0").same_subnet(ip("192.168.2.5")));
  EXPECT_TRUE(lan("192.168.1.20", "0.0.0.0").same_subnet(ip("10.1.2.3")));
}

// select_eligible drops entries flagged loopback, whatever their name. It also drops names that
// start, byte-wise and case-sensitively, with utun, awdl, llw or bridge, so ll, Bridge0, UTUN1 and
// xbridge stay. Of the rest, only IPv4 entries with a private address and a netmask are kept, and
// a zero netmask counts as present.
TEST(SelectEligible, ExclusionsAndAddressRules) {
  struct Case {
    const char* what;
    std::vector<SystemAddress> system;
    std::vector<LanInterface> want;
  } cases[] = {
      {"only excluded interfaces",
       {v4("lo0", "127.0.0.1", "255.0.0.0", true), v4("utun0", "10.8.0.2"), v4("awdl0", "10.9.0.2"),
        v4("llw0", "10.10.0.2"), v4("bridge100", "192.168.2.1")},
       {}},
      {"loopback flag excludes whatever the name", {v4("en0", "10.0.0.1", "255.0.0.0", true)}, {}},
      {"name exactly llw is excluded, ll stays",
       {v4("llw", "10.0.0.1"), v4("ll", "10.0.0.2")},
       {lan("10.0.0.2", "255.255.255.0")}},
      {"prefix test is case-sensitive and byte-wise",
       {v4("Bridge0", "10.0.0.3"), v4("UTUN1", "10.0.0.4"), v4("xbridge", "10.0.0.5")},
       {lan("10.0.0.3", "255.255.255.0"), lan("10.0.0.4", "255.255.255.0"), lan("10.0.0.5", "255.255.255.0")}},
      {"ipv6 ignored beside an ipv4 address",
       {v6("en0"), v4("en0", "192.168.1.20"), v6("en0")},
       {lan("192.168.1.20", "255.255.255.0")}},
      {"public and link-local never eligible",
       {v4("en0", "203.0.113.7"), v4("en0", "169.254.3.4"), v4("en1", "172.32.0.1"), v4("en2", "192.169.0.1")},
       {}},
      {"private edges eligible",
       {v4("en0", "172.16.0.1", "255.240.0.0"), v4("en0", "172.31.255.254", "255.240.0.0"),
        v4("en1", "10.255.0.1", "255.0.0.0"), v4("en2", "192.168.0.1", "255.255.0.0")},
       {lan("10.255.0.1", "255.0.0.0"), lan("172.16.0.1", "255.240.0.0"), lan("172.31.255.254", "255.240.0.0"),
        lan("192.168.0.1", "255.255.0.0")}},
      {"no netmask left out, zero netmask counts as present",
       {v4("en0", "10.0.0.1", std::nullopt), v4("en1", "10.0.0.2", "0.0.0.0")},
       {lan("10.0.0.2", "0.0.0.0")}},
      {"numeric sort",
       {v4("en0", "192.168.1.5"), v4("en1", "10.0.0.10"), v4("en2", "10.0.0.9"), v4("en3", "172.20.0.1")},
       {lan("10.0.0.9", "255.255.255.0"), lan("10.0.0.10", "255.255.255.0"), lan("172.20.0.1", "255.255.255.0"),
        lan("192.168.1.5", "255.255.255.0")}},
      {"same address and mask on two interfaces gives one entry",
       {v4("en0", "10.0.0.1"), v4("en1", "10.0.0.1")},
       {lan("10.0.0.1", "255.255.255.0")}},
      {"same address with two masks keeps system order",
       {v4("en0", "10.0.0.1", "255.255.0.0"), v4("en1", "10.0.0.1", "255.255.255.0")},
       {lan("10.0.0.1", "255.255.0.0"), lan("10.0.0.1", "255.255.255.0")}},
      {"equal entries that are not neighbours both stay",
       {v4("en0", "10.0.0.1", "255.255.0.0"), v4("en1", "10.0.0.1", "255.255.255.0"),
        v4("en2", "10.0.0.1", "255.255.0.0")},
       {lan("10.0.0.1", "255.255.0.0"), lan("10.0.0.1", "255.255.255.0"), lan("10.0.0.1", "255.255.0.0")}},
      {"other families ignored", {SystemAddress{"en0", false, SystemAddress::Family::Other, {10, 0, 0, 1}, {}}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ifs::select_eligible(c.system), c.want) << c.what;
}

// eligible() runs the installed source through select_eligible. Any source failure, here
// LocalFiles, is reported as DiscoveryUnavailable, while an empty list is a success with no
// interfaces.
TEST(Eligible, UsesTheInstalledSourceAndMapsFailureToError3) {
  {
    SourceGuard guard([] {
      return Result<std::vector<SystemAddress>>(std::vector<SystemAddress>{v4("en0", "192.168.1.20"), v6("en0")});
    });
    auto got = ifs::eligible();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), (std::vector<LanInterface>{lan("192.168.1.20", "255.255.255.0")}));
  }
  {
    SourceGuard guard([] { return Result<std::vector<SystemAddress>>(KelmError::LocalFiles); });
    auto got = ifs::eligible();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), KelmError::DiscoveryUnavailable);
  }
  {
    SourceGuard guard([] { return Result<std::vector<SystemAddress>>(std::vector<SystemAddress>{}); });
    auto got = ifs::eligible();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got.value().empty());
  }
}

TEST(Eligible, SystemListIsReadable) {
  // Whatever this machine has, the real list reads and loopback never shows up.
  auto system = ifs::system_addresses();
  ASSERT_TRUE(system.ok());
  bool saw_loopback = false;
  for (const auto& a : system.value()) saw_loopback |= a.loopback;
  // The real list must contain at least one entry flagged loopback, which the eligible list below
  // must not carry.
  EXPECT_TRUE(saw_loopback);
  auto got = ifs::eligible();
  ASSERT_TRUE(got.ok());
  // Whatever this machine offers, each eligible address must pass the private test and lie outside
  // 127/8.
  for (const auto& l : got.value()) {
    EXPECT_TRUE(ifs::is_private(l.address));
    EXPECT_NE(l.address[0], 127);
  }
}

// Keeps only IPv4 entries, because got is expected to hold IPv4 alone.
std::vector<SystemAddress> ipv4_only(std::vector<SystemAddress> all) {
  std::erase_if(all, [](const SystemAddress& a) { return a.family != SystemAddress::Family::Ipv4; });
  return all;
}

// Compares position by position, so the reader must list addresses in the same order as
// system_addresses. Family is checked only on got, since want has already been cut to IPv4.
void expect_same_entries(const std::vector<SystemAddress>& got, const std::vector<SystemAddress>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].loopback, want[i].loopback) << got[i].name;
    EXPECT_EQ(got[i].family, SystemAddress::Family::Ipv4) << got[i].name;
    EXPECT_EQ(got[i].address, want[i].address) << got[i].name;
    EXPECT_EQ(got[i].netmask, want[i].netmask) << got[i].name;
  }
}

TEST(AddressReader, ReadsWhatGetifaddrsReadsHere) {
  // open() gives a value that tests false on failure. One reader is read twice, and each read is
  // compared with a system_addresses list taken right after it.
  auto reader = ifs::AddressReader::open();
  ASSERT_TRUE(reader);
  for (int round = 0; round < 2; ++round) {  // the kept socket serves more than one read
    auto got = reader->read();
    auto want = ifs::system_addresses();
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(want.ok());
    expect_same_entries(got.value(), ipv4_only(want.value()));
  }
}

TEST(AddressReader, LabelsMasksPeersAndLoopbackInANetworkOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // unshare moves only the calling thread, and the shell it starts, into the
  // new namespace; the rest of the test program stays where it was.
  std::optional<Result<std::vector<SystemAddress>>> got, want;
  // Written by the worker thread and read only after join, so it needs no lock.
  bool ready = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    // Sets up a private /32 on loopback and a veth pair. kqa0 gets a /24 and a /16 alias labelled
    // kqa0:7; kqb0 gets a /0 address and a point-to-point address with a peer. If any command
    // fails, for example with no ip tool or no veth support, the test is skipped, not failed.
    ready = std::system(
                "ip link set lo up && ip addr add 10.9.9.9/32 dev lo"
                " && ip link add kqa0 type veth peer name kqb0"
                " && ip addr add 192.168.5.10/24 dev kqa0"
                " && ip addr add 192.168.6.1/16 label kqa0:7 dev kqa0"
                " && ip addr add 172.16.0.1/0 dev kqb0"
                " && ip addr add 10.1.1.1 peer 10.1.1.2/32 dev kqb0") == 0;
    if (!ready) return;
    auto reader = ifs::AddressReader::open();
    if (reader) got = reader->read();
    want = ifs::system_addresses();
  }).join();
  if (!ready) GTEST_SKIP() << "no veth pair in a new network namespace";
  // got stays empty if open failed inside the namespace, so this also checks that the reader
  // opened there.
  ASSERT_TRUE(got && got->ok());
  ASSERT_TRUE(want && want->ok());
  expect_same_entries(got->value(), ipv4_only(want->value()));
  // The loopback's private address stays out; the label names the alias.
  EXPECT_EQ(ifs::select_eligible(got->value()),
            (std::vector<LanInterface>{lan("10.1.1.1", "255.255.255.255"), lan("172.16.0.1", "0.0.0.0"),
                                       lan("192.168.5.10", "255.255.255.0"), lan("192.168.6.1", "255.255.0.0")}));
  bool alias = false;
  for (const auto& a : got->value()) alias |= a.name == "kqa0:7" && a.address == ip("192.168.6.1");
  EXPECT_TRUE(alias);
}

// A scripted interface list: each query takes the next step (the last one repeats)
// and is counted, so a test can wait for the watcher to reach a given query.
class ScriptedSource {
 public:
  using Step = Result<std::vector<SystemAddress>>;

  explicit ScriptedSource(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // Under the lock, takes step min(queries, size - 1), which needs at least one step, then counts
  // the query and wakes waiters. The step is returned as a copy so that repeats of the last one
  // stay intact.
  Step next() {
    std::lock_guard lock(m_);
    Step s = steps_[std::min(queries_, steps_.size() - 1)];
    ++queries_;
    cv_.notify_all();
    return s;
  }
  // Waits until at least n queries have happened or the limit passes; false means the watcher did
  // not poll that often in time.
  bool wait_queries(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return queries_ >= n; });
  }
  std::size_t queries() {
    std::lock_guard lock(m_);
    return queries_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Step> steps_;
  std::size_t queries_ = 0;
};

// Counts calls of the callback it hands out. The callback captures this, so the Counter must
// outlive the watcher that calls it.
struct Counter {
  std::atomic<int> n{0};
  std::function<void()> callback() {
    return [this] { n.fetch_add(1); };
  }
};

using Step = ScriptedSource::Step;
Step listing(std::vector<SystemAddress> a) { return Step(std::move(a)); }
Step failing() { return Step(KelmError::DiscoveryUnavailable); }

// Runs the watcher over the steps (the first one is the baseline) and counts
// the signals after every step has been queried at least once more.
int signals_for(std::vector<Step> steps) {
  const std::size_t n = steps.size();
  auto source = std::make_shared<ScriptedSource>(std::move(steps));
  // The installed lambda holds the shared_ptr, so the source stays alive while the guard's source
  // is installed.
  SourceGuard guard([source] { return source->next(); });
  Counter counter;
  {
    // With n steps, query n is the first repeat of the last step. Waiting for n + 2 gives it two
    // repeats, so a signal after the last change would be counted. The watcher is destroyed at the
    // end of the block, before the count is read.
    auto watcher = ifs::InterfaceNotifications::start(counter.callback(), 5ms);
    EXPECT_TRUE(watcher.ok());
    EXPECT_TRUE(source->wait_queries(n + 2));
  }
  return counter.n.load();
}

// A failed query counts as an empty list, and only the selected list is compared, so system order
// and ineligible entries make no change. For example, a24, failure, failure, failure, a24 gives
// two signals: a24 to empty, then empty to a24.
TEST(InterfaceWatcher, SignalsOnlyOnChange) {
  const auto a24 = v4("en0", "192.168.1.20", "255.255.255.0");
  const auto a16 = v4("en0", "192.168.1.20", "255.255.0.0");
  const auto b24 = v4("en1", "10.0.0.5", "255.0.0.0");
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int want;
  } cases[] = {
      {"same list again signals nothing", {listing({a24}), listing({a24})}, 0},
      {"netmask change alone signals once", {listing({a24}), listing({a16})}, 1},
      {"added address signals once", {listing({a24}), listing({a24, b24})}, 1},
      {"ineligible change is no change", {listing({a24}), listing({a24, v4("utun0", "10.1.1.1")})}, 0},
      {"order-only system change is no change", {listing({a24, b24}), listing({b24, a24})}, 0},
      {"failures from an empty baseline stay silent", {failing(), failing(), listing({})}, 0},
      {"failure after one entry, failures, then the same entry",
       {listing({a24}), failing(), failing(), failing(), listing({a24})},
       2},
      {"failed start counts as empty", {failing(), listing({a24})}, 1},
  };
  for (auto& c : cases) EXPECT_EQ(signals_for(c.steps), c.want) << c.what;
}

TEST(InterfaceWatcher, SignalsTheSharedNotificationOnce) {
  const auto a24 = v4("en0", "192.168.1.20");
  // The only change is from the empty baseline to a24, which then repeats, so the watcher signals
  // once into the shared Notify.
  auto source = std::make_shared<ScriptedSource>(std::vector<Step>{listing({}), listing({a24})});
  SourceGuard guard([source] { return source->next(); });
  auto changed = std::make_shared<kelm::platform::async::Notify>();
  {
    auto watcher = ifs::InterfaceNotifications::start(changed, 5ms);
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(source->wait_queries(4));
  }
  EXPECT_TRUE(changed->try_take());
  EXPECT_FALSE(changed->try_take());  // one stored permit, no more
}

// Stopping discovery (and so the device) must not wait out the pause.
TEST(InterfaceWatcher, DropEndsThePauseAtOnceAndJoins) {
  auto source = std::make_shared<ScriptedSource>(std::vector<Step>{listing({})});
  SourceGuard guard([source] { return source->next(); });
  std::optional<ifs::InterfaceNotifications> watcher;
  {
    // An empty callback with a 10 s pause; destroying the watcher must wake the thread from this
    // pause rather than sleep it out.
    auto started = ifs::InterfaceNotifications::start(std::function<void()>{}, 10s);
    ASSERT_TRUE(started.ok());
    watcher.emplace(std::move(started.value()));
  }
  ASSERT_TRUE(source->wait_queries(1));  // baseline taken
  std::this_thread::sleep_for(50ms);     // well inside the first pause
  const auto before = std::chrono::steady_clock::now();

  watcher.reset();

  // Two seconds is far below the 10 s pause. A second query would mean the thread polled again
  // after being stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(source->queries(), 1u);  // no query after the stop
}

// After each move the same thread keeps querying: the count must reach 3 after the first move and
// 5 after the second.
TEST(InterfaceWatcher, MovedHandleOwnsTheThread) {
  auto source = std::make_shared<ScriptedSource>(std::vector<Step>{listing({})});
  SourceGuard guard([source] { return source->next(); });
  auto started = ifs::InterfaceNotifications::start(std::function<void()>{}, 5ms);
  ASSERT_TRUE(started.ok());
  ifs::InterfaceNotifications moved = std::move(started.value());
  ASSERT_TRUE(source->wait_queries(3));
  ifs::InterfaceNotifications assigned = std::move(moved);
  ASSERT_TRUE(source->wait_queries(5));
}

// There is one change, from empty to a24, so exactly one call is expected. The 50 ms sleep gives
// the thread time to make that call and throw before the watcher is destroyed, and destruction
// must still return.
TEST(InterfaceWatcher, ThrowingCallbackEndsThreadButDropStillCompletes) {
  const auto a24 = v4("en0", "192.168.1.20");
  auto source = std::make_shared<ScriptedSource>(std::vector<Step>{listing({}), listing({a24})});
  SourceGuard guard([source] { return source->next(); });
  std::atomic<int> calls{0};
  {
    auto watcher = ifs::InterfaceNotifications::start(
        [&] {
          calls.fetch_add(1);
          throw std::runtime_error("boom");
        },
        5ms);
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(source->wait_queries(2));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
