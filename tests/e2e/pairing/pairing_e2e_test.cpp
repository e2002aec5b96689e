// Two headless devices on hosts in network namespaces find each other, pair
// by comparing one code, and then share clipboard text both ways over a real
// network stack.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

#include "e2e/device.hpp"

namespace netns = kelm::testing::netns;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Device : kelm::testing::HarnessDevice {
  std::string peer_name;

  // This device's view of the other one, or null.
  json peer() { return kelm::testing::find_device(snapshot(), peer_name); }
};

// Polls until `ok` holds for both devices' views of each other.
template <class F>
bool both(Device& a, Device& b, std::chrono::seconds limit, F ok) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto pa = a.peer();
    auto pb = b.peer();
    if (!pa.is_null() && !pb.is_null() && ok(pa, pb)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Copies `text` on `from` until it shows up on the pasteboard of `to`; a copy
// made just before the clipboard watcher switched on is made again.
bool carried(Device& from, Device& to, const std::string& text) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (from.send(json{{"cmd", "copy_text"}, {"text", text}}) != json{{"ok", nullptr}}) return false;
    auto deadline = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto clip = to.ask(R"({"cmd":"clipboard"})")["clipboard"];
      if (clip["text"] == text) return true;
      std::this_thread::sleep_for(50ms);
    }
  }
  return false;
}

}  // namespace

TEST(Pairing, TwoDevicesPairByTheirCodeAndShareClipboardText) {
  ::signal(SIGPIPE, SIG_IGN);  // a device that died must fail the test, not end it
  std::string why;
  auto bed = netns::Bed::make("kqp", 2, why);
  if (!bed) GTEST_SKIP() << "multi-host pairing test skipped: " << why;
  std::vector<Device> devices;
  for (int i = 1; i <= 2; ++i) {
    std::string name = "Host " + std::to_string(i);
    auto p = bed->spawn_in(i, {"/usr/bin/env", "COMPUTERNAME=" + name, KELM_HARNESS_PATH});
    ASSERT_TRUE(p) << "could not start the device on host " << i;
    devices.push_back(Device{{std::move(*p), name}, "Host " + std::to_string(3 - i)});
  }
  auto& one = devices[0];
  auto& two = devices[1];
  for (auto& d : devices) {
    auto ready = d.ask(R"({"cmd":"wait","revision_above":0,"timeout_ms":10000})");
    ASSERT_EQ(ready["snapshot"]["phase"], "ready") << ready.dump();
  }
  ASSERT_TRUE(both(one, two, 20s, [](const json& a, const json& b) {
    return a["state"] == "discovered" && b["state"] == "discovered";
  })) << "the devices did not find each other: " << one.snapshot().dump();

  // One device dials; both show the same code for their users to compare.
  std::string two_id = one.peer()["id"];
  EXPECT_EQ(one.send(json{{"cmd", "action"}, {"action", {{"type", "connect"}, {"id", two_id}}}}),
            json({{"ok", nullptr}}));
  ASSERT_TRUE(both(one, two, 15s, [](const json& a, const json& b) {
    return a["state"] == "pairing" && b["state"] == "pairing" && a["pairing_code"].is_string() &&
           a["pairing_code"] == b["pairing_code"];
  })) << "no matching codes: " << one.peer().dump() << " / " << two.peer().dump();
  EXPECT_EQ(one.peer()["trusted"], false);
  for (auto* d : {&one, &two}) {
    auto view = d->peer();
    json approve = {{"cmd", "action"},
                    {"action",
                     {{"type", "approve"},
                      {"id", view["id"]},
                      {"generation", view["generation"]},
                      {"code", view["pairing_code"]}}}};
    EXPECT_EQ(d->send(approve), json({{"ok", nullptr}})) << d->name;
  }
  ASSERT_TRUE(both(one, two, 15s, [](const json& a, const json& b) {
    return a["state"] == "connected" && b["state"] == "connected" && a["trusted"] == true && b["trusted"] == true &&
           a["pairing_code"].is_null() && b["pairing_code"].is_null();
  })) << "not connected: " << one.peer().dump() << " / " << two.peer().dump();

  // Sharing on: a copy on either device lands on the other's pasteboard, and
  // both count it.
  for (auto* d : {&one, &two})
    EXPECT_EQ(d->ask(R"({"cmd":"action","action":{"type":"sync","enabled":true}})"), json({{"ok", nullptr}}));
  EXPECT_TRUE(carried(one, two, "Hello from host 1 \xe2\x9c\x93"));
  EXPECT_TRUE(carried(two, one, "And back from host 2"));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  json s1, s2;
  for (;;) {
    s1 = one.snapshot();
    s2 = two.snapshot();
    bool counted = s1["sent"] >= 1 && s1["received"] >= 1 && s2["sent"] >= 1 && s2["received"] >= 1;
    if (counted || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(s1["sent"], 1) << s1.dump();
  EXPECT_GE(s1["received"], 1) << s1.dump();
  EXPECT_GE(s2["sent"], 1) << s2.dump();
  EXPECT_GE(s2["received"], 1) << s2.dump();
  EXPECT_TRUE(s1["notice"].is_null()) << s1.dump();
  EXPECT_TRUE(s2["notice"].is_null()) << s2.dump();

  for (auto& d : devices)
    if (d.proc.running()) EXPECT_EQ(d.ask(R"({"cmd":"stop"})"), json({{"ok", nullptr}}));
}
