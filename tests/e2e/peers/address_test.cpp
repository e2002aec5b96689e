// A typed address pairs like a device picked from the list, and the typed
// texts the runtime refuses are answered with their sentences.

#include <gtest/gtest.h>

#include "e2e/road.hpp"

using namespace kelm::testing::road;
using kelm::testing::Lan;

TEST(TypedAddress, PairsLikeTheListAndRefusesWithItsSentences) {
  std::string why;
  // Host 3 runs no device: its address answers with a refused connection.
  auto lan = Lan::start("kqa", 3, kFast, why);
  if (!lan) GTEST_SKIP() << "multi-host test skipped: " << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];
  lan->devices.back().ask(R"({"cmd":"stop"})");

  EXPECT_EQ(one.act({{"type", "connect_address"}, {"address", " 10.77.0.2\t"}}), kOk);
  json v1, v2;
  ASSERT_TRUE(both_pairing(one, two, v1, v2));
  EXPECT_EQ(v1["trusted"], false);
  EXPECT_EQ(v2["trusted"], false);
  // A second typed connection to a device that is pairing is refused, from
  // either side and whatever port is named.
  EXPECT_EQ(one.act({{"type", "connect_address"}, {"address", "10.77.0.2:38421"}}), refused(kInvalidState));
  EXPECT_EQ(two.act({{"type", "connect_address"}, {"address", "10.77.0.1"}}), refused(kInvalidState));
  for (auto [d, v] : {std::pair{&one, &v1}, std::pair{&two, &v2}}) EXPECT_EQ(d->act(approve(*v)), kOk) << d->name;
  EXPECT_TRUE(sees(one, two, {{"state", "connected"}, {"trusted", true}}, 10s)) << view(one, two).dump();
  EXPECT_TRUE(sees(two, one, {{"state", "connected"}, {"trusted", true}}, 10s)) << view(two, one).dump();

  struct Row {
    const char* text;
    const std::string& sentence;
  };
  const Row rows[] = {
      {"10.77.0.2", kInvalidState},       // connected
      {"10.77.0.1", kInvalidAddress},     // this device's own address
      {"10.77.1.2", kInvalidAddress},     // private, but on no local subnet
      {"192.168.1.20", kInvalidAddress},  // private, but on no local subnet
      {"8.8.8.8", kInvalidAddress},       // public
      {"10.77.0.2:0", kInvalidAddress},   // port zero
      {"10.77.0.2:", kInvalidAddress},    // no port after the colon
      {"host-2.local", kInvalidAddress},  // a name
      {"[fe80::1]:38421", kInvalidAddress}, {"", kInvalidAddress},
      {"10.77.0.3", kInterrupted},         // a host with nothing listening
      {"10.77.0.2:38422", kInvalidState},  // the connected device, whatever the port
      {"10.77.0.3:38422", kInterrupted},   // a closed port
      {"10.77.0.77", kInterrupted},        // nobody at that address: the 5 s limit
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(one.act({{"type", "connect_address"}, {"address", row.text}}), refused(row.sentence));
    // The answer comes before the snapshot that shows it as the notice.
    EXPECT_TRUE(one.reached({{"notice", row.sentence}}, 2s)) << one.snapshot()["notice"];
  }
  // None of it touched the pairing.
  EXPECT_EQ(view(one, two)["state"], "connected");
  EXPECT_EQ(view(two, one)["state"], "connected");
}
