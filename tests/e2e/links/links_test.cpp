// The peer road under a real network's faults and races: a pulled cable and
// the back-off of reconnection, two devices dialling each other at once, and
// the limit of sixteen running tasks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "e2e/road.hpp"

using namespace kelm::testing::road;
using kelm::testing::HarnessDevice;
using kelm::testing::Lan;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Established TCP connections of host i to or from the control port.
std::vector<std::string> control_connections(const kelm::testing::netns::Bed& bed, int i) {
  std::string cmd = "ip netns exec " + bed.host(i) + " ss -Htn state established 2>/dev/null";
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p))
    if (std::string(line).find(":38421") != std::string::npos) out.emplace_back(line);
  ::pclose(p);
  return out;
}

// True when host i holds exactly one control connection, dialled by itself
// (its peer's port is the control port) when `dialled` says so.
bool one_connection(const kelm::testing::netns::Bed& bed, int i, bool dialled, std::string& seen) {
  auto list = control_connections(bed, i);
  seen.clear();
  for (auto& l : list) seen += l;
  if (list.size() != 1) return false;
  std::istringstream in(list[0]);
  std::string recv_q, send_q, local, peer;
  in >> recv_q >> send_q >> local >> peer;
  bool peer_is_control = peer.size() > 6 && peer.compare(peer.size() - 6, 6, ":38421") == 0;
  return peer_is_control == dialled;
}

}  // namespace

TEST(PeerLinks, PulledCableGoesOfflineAndReconnectsWithBackOffWithoutApproval) {
  std::string why;
  auto lan = two_devices("kql", why);
  if (!lan) GTEST_SKIP() << "multi-host test skipped: " << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];
  ASSERT_TRUE(pair(one, two));

  ASSERT_TRUE(lan->bed->link(2, false));
  // Nothing arrives any more: host 1 ends its session at the keep-alive's
  // silence limit (3 s here) and keeps dialling. The pause before each dial
  // follows the back-off: 2 units (of 200 ms here) after the session's end,
  // then 2, 4 and 8 after the first, second and third failed dial.
  const double unit = 1.0 / kScale;
  const std::vector<double> expected = {2 * unit, 2 * unit, 4 * unit, 8 * unit};
  std::vector<double> pauses;
  std::optional<Clock::time_point> offline_since;
  std::string last = "connected";
  auto give_up = Clock::now() + 40s;
  while (pauses.size() < expected.size() && Clock::now() < give_up) {
    auto state = view(one, two)["state"];
    auto now = Clock::now();
    if (state.is_string()) {
      if (state == "offline" && last != "offline") offline_since = now;
      if (state == "connecting" && last == "offline" && offline_since)
        pauses.push_back(seconds_between(*offline_since, now));
      last = state;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(pauses.size(), expected.size()) << "too few dials while the cable was out";
  for (std::size_t k = 0; k < pauses.size(); ++k) {
    // The tick of 200 ms and the sampling may add to a pause, never take from it.
    EXPECT_GE(pauses[k], expected[k] - 0.06) << "pause " << k;
    EXPECT_LE(pauses[k], expected[k] + 0.6) << "pause " << k;
  }
  // Both sides show the other offline, still trusted.
  EXPECT_TRUE(sees(one, two, {{"state", "offline"}, {"trusted", true}}, 10s)) << view(one, two).dump();
  EXPECT_TRUE(sees(two, one, {{"state", "offline"}, {"trusted", true}}, 10s)) << view(two, one).dump();

  // Cable back in: the next dial of either side pairs again, with no user
  // approving anything, and both are connected and trusted.
  ASSERT_TRUE(lan->bed->link(2, true));
  EXPECT_TRUE(sees(one, two, {{"state", "connected"}, {"trusted", true}, {"approved", true}}, 20s))
      << view(one, two).dump();
  EXPECT_TRUE(sees(two, one, {{"state", "connected"}, {"trusted", true}, {"approved", true}}, 10s))
      << view(two, one).dump();
  EXPECT_TRUE(view(one, two)["pairing_code"].is_null());
}

TEST(PeerLinks, SimultaneousDialsKeepTheConnectionOfTheFirstSortingId) {
  std::string why;
  auto lan = two_devices("kqs", why);
  if (!lan) GTEST_SKIP() << "multi-host test skipped: " << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];
  ASSERT_TRUE(pair(one, two));
  const std::string id_one = view(two, one)["id"];
  const std::string id_two = view(one, two)["id"];
  const bool one_first = id_one < id_two;  // byte order of the ids

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(one.act({{"type", "disconnect"}, {"id", id_two}}), kOk);
    ASSERT_EQ(two.act({{"type", "disconnect"}, {"id", id_one}}), kOk);
    ASSERT_TRUE(sees(one, two, {{"state", "offline"}}, 5s)) << view(one, two).dump();
    ASSERT_TRUE(sees(two, one, {{"state", "offline"}}, 5s)) << view(two, one).dump();
    std::string seen;
    for (int i = 1; i <= 2; ++i) {
      auto deadline = Clock::now() + 5s;
      while (!control_connections(*lan->bed, i).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(control_connections(*lan->bed, i).empty()) << "host " << i << " still holds a connection";
    }

    // Both users press connect at the same moment.
    one.proc.write(json{{"cmd", "action"}, {"action", {{"type", "connect"}, {"id", id_two}}}}.dump() + "\n");
    two.proc.write(json{{"cmd", "action"}, {"action", {{"type", "connect"}, {"id", id_one}}}}.dump() + "\n");
    for (auto* d : {&one, &two}) {
      auto line = d->proc.read_line(15s);
      ASSERT_TRUE(line) << d->name;
      EXPECT_EQ(json::parse(*line), kOk) << d->name;
    }
    EXPECT_TRUE(sees(one, two, {{"state", "connected"}}, 10s)) << view(one, two).dump();
    EXPECT_TRUE(sees(two, one, {{"state", "connected"}}, 10s)) << view(two, one).dump();
    // One connection is left, on both hosts: the one the first-sorting
    // device dialled.
    for (int i = 1; i <= 2; ++i) {
      bool dialled = (i == 1) == one_first;
      auto deadline = Clock::now() + 3s;
      while (!one_connection(*lan->bed, i, dialled, seen) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(one_connection(*lan->bed, i, dialled, seen)) << "host " << i << ":\n" << seen;
    }
    EXPECT_EQ(view(one, two)["state"], "connected");
    EXPECT_EQ(view(two, one)["state"], "connected");
  }
}

TEST(PeerLinks, SixteenRunningTasksRefuseConnectionsDialsAndTypedAddresses) {
  std::string why;
  // Real durations: the sixteen half-open sessions below wait 10 s for
  // their upgrade, which is the window this test works in.
  auto lan = two_devices("kqt", why, {});
  if (!lan) GTEST_SKIP() << "multi-host test skipped: " << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];

  // From host 2, connections to host 1's control port that never speak.
  auto open = [&] {
    return lan->bed->in_host(2, [] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(38421);
      ::inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    });
  };
  // Whether the device closed the connection within `limit`.
  auto closed = [](int fd, int limit_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  };
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(open());
    ASSERT_GE(held.back(), 0);
  }
  int extra = open();
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed(extra, 2000)) << "a seventeenth connection was admitted";
  ::close(extra);
  EXPECT_FALSE(closed(held.back(), 300)) << "the sixteenth connection was not admitted";
  EXPECT_EQ(one.act({{"type", "connect"}, {"id", view(one, two)["id"]}}), refused(kInvalidState));
  EXPECT_EQ(one.act({{"type", "connect_address"}, {"address", "10.77.0.2"}}), refused(kInvalidState));
  EXPECT_EQ(view(one, two)["state"], "discovered");

  // The tasks end with their connections; then the same requests go through.
  for (int fd : held) ::close(fd);
  json answer;
  auto deadline = Clock::now() + 5s;
  do {
    answer = one.act({{"type", "connect_address"}, {"address", "10.77.0.2"}});
    if (answer == kOk) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < deadline);
  EXPECT_EQ(answer, kOk);
  EXPECT_TRUE(sees(one, two, {{"state", "pairing"}}, 10s)) << view(one, two).dump();
}
