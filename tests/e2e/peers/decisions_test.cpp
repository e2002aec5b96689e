// What one user decides about a pairing or a paired device reaches both
// devices: a deny ends the attempt on both, "forget" and "block" change what
// the other device can do next.

#include <gtest/gtest.h>

#include "e2e/road.hpp"

using namespace kelm::testing::road;
using kelm::testing::HarnessDevice;

TEST(PeerDecisions, DenyOnEitherSideEndsTheAttemptOnBoth) {
  std::string why;
  auto lan = two_devices("kqy", why);
  if (!lan) GTEST_SKIP() << "multi-host test skipped: " << why;
  auto& dialler = (*lan)[1];
  auto& other = (*lan)[2];
  struct Row {
    const char* who;
    bool dialler_denies;
  };
  std::optional<json> stale;  // the generation of the previous attempt, as the dialler saw it
  for (const Row row : {Row{"the dialling side", true}, Row{"the accepting side", false}}) {
    SCOPED_TRACE(row.who);
    ASSERT_EQ(dialler.act({{"type", "connect"}, {"id", view(dialler, other)["id"]}}), kOk);
    json vd, vo;
    ASSERT_TRUE(both_pairing(dialler, other, vd, vo));
    EXPECT_EQ(vd["approved"], false);
    EXPECT_EQ(vo["approved"], false);

    // A code that differs in one digit, or the generation of an attempt that
    // is over, is refused and changes nothing.
    std::string wrong = vo["pairing_code"];
    wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);
    json bad_code = approve(vo);
    bad_code["code"] = wrong;
    EXPECT_EQ(other.act(bad_code), refused(kInvalidState));
    if (stale) {
      json old = approve(vd);
      old["generation"] = *stale;
      EXPECT_EQ(dialler.act(old), refused(kInvalidState));
      EXPECT_NE(*stale, vd["generation"]);
    }
    EXPECT_EQ(view(other, dialler)["approved"], false);
    EXPECT_EQ(view(dialler, other)["approved"], false);
    stale = vd["generation"];

    auto& denier = row.dialler_denies ? dialler : other;
    auto& denied = row.dialler_denies ? other : dialler;
    auto& v = row.dialler_denies ? vd : vo;
    EXPECT_EQ(denier.act({{"type", "deny"}, {"id", v["id"]}, {"generation", v["generation"]}}), kOk);
    // The attempt ends on both; only the side that did not deny is told to
    // start again. Untrusted and still seen, each lists the other as discovered.
    EXPECT_TRUE(sees(denied, denier, {{"state", "discovered"}, {"trusted", false}, {"notice", kPairingEnded}}, 10s))
        << view(denied, denier).dump() << " " << denied.snapshot()["notice"].dump();
    EXPECT_TRUE(sees(denier, denied, {{"state", "discovered"}, {"trusted", false}, {"notice", nullptr}}, 10s))
        << view(denier, denied).dump() << " " << denier.snapshot()["notice"].dump();
    auto after = view(denier, denied);
    EXPECT_TRUE(after["generation"].is_null() && after["pairing_code"].is_null()) << after.dump();
    // A deny of the finished attempt is refused: its generation is gone.
    EXPECT_EQ(denier.act({{"type", "deny"}, {"id", v["id"]}, {"generation", v["generation"]}}), refused(kInvalidState));
  }
  // The side that denied last refuses the other's next attempt at once,
  // until its own user connects.
  ASSERT_EQ(dialler.act({{"type", "connect"}, {"id", view(dialler, other)["id"]}}), kOk);
  EXPECT_FALSE(sees(other, dialler, {{"state", "pairing"}}, 2s)) << view(other, dialler).dump();
  EXPECT_TRUE(sees(dialler, other, {{"state", "discovered"}}, 5s)) << view(dialler, other).dump();
  ASSERT_EQ(other.act({{"type", "connect"}, {"id", view(other, dialler)["id"]}}), kOk);
  json vo, vd;
  EXPECT_TRUE(both_pairing(other, dialler, vo, vd));
}

TEST(PeerDecisions, ForgetLeavesTheOtherSideTrustingAndOneApprovalPairsAgain) {
  std::string why;
  auto lan = two_devices("kqf", why);
  if (!lan) GTEST_SKIP() << "multi-host test skipped: " << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];
  ASSERT_TRUE(pair(one, two));

  EXPECT_EQ(one.act({{"type", "forget"}, {"id", view(one, two)["id"]}}), kOk);
  EXPECT_TRUE(sees(one, two, {{"state", "discovered"}, {"trusted", false}}, 5s)) << view(one, two).dump();
  // The other device still trusts this one; its session is gone, and the
  // reconnections it makes on its own are refused here.
  EXPECT_TRUE(sees(two, one, {{"state", "offline"}, {"trusted", true}}, 10s)) << view(two, one).dump();
  EXPECT_FALSE(sees(one, two, {{"state", "pairing"}}, 3s)) << view(one, two).dump();
  EXPECT_EQ(view(one, two)["trusted"], false);

  // Dialled again, the device that still trusts approves by itself; only the
  // forgetting side's user approves the code.
  ASSERT_EQ(one.act({{"type", "connect"}, {"id", view(one, two)["id"]}}), kOk);
  json v1, v2;
  ASSERT_TRUE(both_pairing(one, two, v1, v2));
  EXPECT_EQ(v1["trusted"], false);
  EXPECT_EQ(v1["approved"], false);
  EXPECT_EQ(v2["trusted"], true);
  EXPECT_EQ(v2["approved"], true);
  EXPECT_EQ(one.act(approve(v1)), kOk);
  EXPECT_TRUE(sees(one, two, {{"state", "connected"}, {"trusted", true}}, 10s)) << view(one, two).dump();
  EXPECT_TRUE(sees(two, one, {{"state", "connected"}, {"trusted", true}}, 10s)) << view(two, one).dump();
}

TEST(PeerDecisions, BlockedDeviceCannotPairAgain) {
  std::string why;
  auto lan = two_devices("kqb", why);
  if (!lan) GTEST_SKIP() << "multi-host test skipped: " << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];
  // Blocking needs a paired device.
  EXPECT_EQ(one.act({{"type", "block"}, {"id", view(one, two)["id"]}}), refused(kInvalidState));
  ASSERT_TRUE(pair(one, two));

  EXPECT_EQ(one.act({{"type", "block"}, {"id", view(one, two)["id"]}}), kOk);
  EXPECT_TRUE(sees(one, two, {{"state", "blocked"}, {"trusted", true}}, 5s)) << view(one, two).dump();
  EXPECT_TRUE(sees(two, one, {{"state", "offline"}, {"trusted", true}}, 10s)) << view(two, one).dump();

  // The blocked device dials, by the list and by address; the connection
  // ends before any pairing, on both sides, and nothing changes here.
  auto id_of_one = view(two, one)["id"];
  EXPECT_TRUE(sees(two, one, {{"state", "offline"}}, 10s));
  auto dial = two.act({{"type", "connect"}, {"id", id_of_one}});
  EXPECT_TRUE(dial == kOk || dial == refused(kInvalidState)) << dial.dump();  // refused while it redials itself
  EXPECT_EQ(two.act({{"type", "connect_address"}, {"address", "10.77.0.1"}}), kOk);
  EXPECT_FALSE(sees(two, one, {{"state", "pairing"}}, 3s)) << view(two, one).dump();
  EXPECT_FALSE(sees(one, two, {{"state", "pairing"}}, 1s)) << view(one, two).dump();
  EXPECT_EQ(view(one, two)["state"], "blocked");
  // This side cannot dial the blocked device either.
  EXPECT_EQ(one.act({{"type", "connect"}, {"id", view(one, two)["id"]}}), refused(kInvalidState));
  EXPECT_EQ(view(one, two)["state"], "blocked");
}
