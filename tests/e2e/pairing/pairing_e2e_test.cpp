// Two headless devices on hosts in network namespaces find each other, pair
// by comparing one code, and then share clipboard text both ways over a real
// network stack, with the durations of a real device.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "e2e/road.hpp"

using namespace kelm::testing::road;
using kelm::testing::HarnessDevice;

namespace {

// Copies `text` on `from` until it shows up on the pasteboard of `to`; a copy
// made just before the clipboard watcher switched on is made again.
bool carried(HarnessDevice& from, HarnessDevice& to, const std::string& text) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (from.send(json{{"cmd", "copy_text"}, {"text", text}}) != kOk) return false;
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
  std::string why;
  auto lan = two_devices("kqp", why, {});
  if (!lan) GTEST_SKIP() << "multi-host pairing test skipped: " << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];
  ASSERT_TRUE(pair(one, two));
  EXPECT_TRUE(view(one, two)["pairing_code"].is_null());
  EXPECT_TRUE(view(two, one)["pairing_code"].is_null());

  // Sharing on: a copy on either device lands on the other's pasteboard, and
  // both count it.
  for (auto* d : {&one, &two}) EXPECT_EQ(d->act({{"type", "sync"}, {"enabled", true}}), kOk);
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
  for (auto* d : {&one, &two}) EXPECT_EQ(d->ask(R"({"cmd":"stop"})"), kOk);
}
