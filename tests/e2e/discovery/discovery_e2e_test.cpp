// Headless devices on hosts in network namespaces find each other over a real
// network stack: by UDP broadcast alone, by DNS-SD alone, and by both.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "e2e/device.hpp"

namespace netns = kelm::testing::netns;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Device = kelm::testing::HarnessDevice;
using kelm::testing::find_device;

// Polls until every device lists every other one in the given state.
bool all_see(std::vector<Device>& devices, const std::string& state, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = true;
    for (auto& d : devices) {
      auto snap = d.snapshot();
      for (auto& other : devices) {
        if (&other == &d) continue;
        auto seen = find_device(snap, other.name);
        if (seen.is_null() || seen["state"] != state || seen["trusted"] != false) ok = false;
      }
      if (snap["devices"].size() != devices.size() - 1) ok = false;  // never itself
    }
    if (ok) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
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
    std::vector<std::string> argv = {"/usr/bin/env", "COMPUTERNAME=" + name, KELM_HARNESS_PATH};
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
  // unseen for 15 seconds.
  auto& gone = devices.back();
  EXPECT_EQ(gone.ask(R"({"cmd":"stop"})"), json({{"ok", nullptr}}));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool offline = false;
  while (!offline && std::chrono::steady_clock::now() < deadline) {
    auto seen = find_device(devices.front().snapshot(), gone.name);
    offline = !seen.is_null() && seen["state"] == "offline";
    if (!offline) std::this_thread::sleep_for(500ms);
  }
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
