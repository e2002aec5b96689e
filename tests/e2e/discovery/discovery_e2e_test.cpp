// Headless devices on hosts in network namespaces find each other over a real
// network stack: by UDP broadcast alone, by DNS-SD alone, and by both.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/device.hpp"

namespace netns = kelm::testing::netns;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Device = kelm::testing::HarnessDevice;
using kelm::testing::find_device;

// Every device lists every other one, untrusted, in the given state, and
// never itself.
bool all_see(std::vector<Device>& devices, const std::string& state, std::chrono::seconds limit) {
  for (auto& d : devices) {
    for (auto& other : devices) {
      if (&other == &d) continue;
      if (!d.reached({{"device", other.name}, {"state", state}, {"trusted", false}}, limit)) return false;
    }
    if (d.snapshot()["devices"].size() != devices.size() - 1) return false;
  }
  return true;
}

struct Mode {
  const char* what;
  std::vector<std::string> flags;
};

class Discovery : public ::testing::TestWithParam<Mode> {};

void scenario(const Mode& mode, int hosts) {
  ::signal(SIGPIPE, SIG_IGN);  // a device that died must fail the test, not end it
  std::string why;
  auto bed = netns::Bed::make("kqd", hosts, why);
  if (!bed) GTEST_SKIP() << "multi-host discovery test skipped: " << why;
  std::vector<Device> devices;
  for (int i = 1; i <= hosts; ++i) {
    std::string name = "Host " + std::to_string(i);
    // Five times faster: broadcasts every 400 ms, offline after 3 s unseen.
    std::vector<std::string> argv = {"/usr/bin/env", "COMPUTERNAME=" + name, KELM_HARNESS_PATH, "--time-scale", "5"};
    argv.insert(argv.end(), mode.flags.begin(), mode.flags.end());
    auto p = bed->spawn_in(i, argv);
    ASSERT_TRUE(p) << "could not start the device on host " << i;
    devices.push_back({std::move(*p), name});
  }
  for (auto& d : devices) {
    auto ready = d.ask(R"({"cmd":"wait","revision_above":0,"timeout_ms":10000})");
    ASSERT_EQ(ready["snapshot"]["phase"], "ready") << ready.dump();
    EXPECT_EQ(ready["snapshot"]["local_addresses"].size(), 1u) << ready.dump();
  }
  ASSERT_TRUE(all_see(devices, "discovered", 20s)) << mode.what << ": devices did not find each other";

  // The last device stops; the others mark it offline once it has been
  // unseen for the runtime's 15 seconds (3 s here).
  auto& gone = devices.back();
  EXPECT_EQ(gone.ask(R"({"cmd":"stop"})"), json({{"ok", nullptr}}));
  bool offline = devices.front().reached({{"device", gone.name}, {"state", "offline"}}, 30s);
  EXPECT_TRUE(offline) << mode.what << ": a stopped device was not marked offline";
  for (auto& d : devices)
    if (d.proc.running()) d.ask(R"({"cmd":"stop"})");
}

}  // namespace

TEST_P(Discovery, TwoDevicesFindEachOtherAndNoticeOneStopping) { scenario(GetParam(), 2); }

INSTANTIATE_TEST_SUITE_P(Paths, Discovery,
                         ::testing::Values(Mode{"UDP broadcast alone", {"--no-dns-sd"}},
                                           Mode{"DNS-SD alone", {"--no-udp"}}, Mode{"both", {}}),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "UdpOnly" : info.index == 1 ? "DnsSdOnly" : "Both");
                         });

TEST(DiscoveryThreeHosts, EveryDeviceSeesTheOtherTwo) { scenario(Mode{"three hosts", {}}, 3); }
