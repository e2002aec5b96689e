/*
 * Checks mdns::describe, which turns a service type, instance label, host name, comma-separated
 * IPv4 list, port and TXT pairs into a ServiceDescription or fails with DiscoveryUnavailable. It
 * also checks the case-insensitive property lookup on ResolvedService. One table-driven test walks
 * the limits describe enforces: TXT string length, key syntax, the shape of the type and host
 * names, instance length and address syntax. Every refused case must carry the same error, so a
 * new row needs only its inputs and the expected ok flag.
 */
#include "platform/mdns/service.hpp"

#include <gtest/gtest.h>

namespace {

namespace mdns = kelm::platform::mdns;
using kelm::error::KelmError;

const std::string kType = "_bm-kelm._tcp.local.";
const std::string kLabel = "bm-0123456789abcdef0123456789abcdef";

// Baseline TXT pairs; each key=value string is far below 255 bytes (device_id is 10 + 67 = 77), so
// a case built from it fails only on the pair it adds.
mdns::TxtProperties five() {
  return {{"device_id", "bm_" + std::string(64, 'a')},
          {"device_name", "Desk"},
          {"platform", "macos"},
          {"app_version", "0.2.3"},
          {"protocol_version", "2"}};
}

TEST(Describe, BuildsTheService) {
  auto d = mdns::describe(kType, kLabel, kLabel + ".local.", "10.0.0.5,192.168.1.20", 38421, five());
  ASSERT_TRUE(d.ok());
  // full_name joins the instance label and the type with one dot; the type already ends in the
  // root dot, so the result does too.
  EXPECT_EQ(d->full_name().text(), kLabel + "._bm-kelm._tcp.local.");
  EXPECT_EQ(d->host.text(), kLabel + ".local.");
  // The address string is split on commas and each part parsed as four octets, kept in input
  // order.
  EXPECT_EQ(d->addresses, (std::vector<mdns::Ipv4>{{10, 0, 0, 5}, {192, 168, 1, 20}}));
  EXPECT_EQ(d->port, 38421);
  EXPECT_EQ(d->txt, five());

  auto empty = mdns::describe(kType, kLabel, kLabel + ".local.", "", 38421, five());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->addresses.empty());
}

TEST(Describe, RefusesWhatCannotBePublished) {
  const std::string host = kLabel + ".local.";
  // Appends one pair to the five, so each row varies a single TXT entry.
  auto with = [](std::string key, std::string value) {
    auto t = five();
    t.emplace_back(std::move(key), std::move(value));
    return t;
  };
  // The TXT limit counts key, '=' and value together: "k" + "=" + 253 bytes is 255 and passes, 254
  // bytes makes 256 and is refused, 255 being the most one DNS TXT string can carry; the instance
  // label likewise stops at the 63-byte DNS label limit.
  struct Case {
    const char* what;
    std::string type, instance, host, addresses;
    mdns::TxtProperties txt;
    bool ok;
  } cases[] = {
      {"TXT string of exactly 255 bytes", kType, kLabel, host, "", with("k", std::string(253, 'v')), true},
      {"TXT string of 256 bytes", kType, kLabel, host, "", with("k", std::string(254, 'v')), false},
      {"device name of 300 bytes", kType, kLabel, host, "", {{"device_name", std::string(300, 'n')}}, false},
      {"empty key", kType, kLabel, host, "", with("", "v"), false},
      {"key holding =", kType, kLabel, host, "", with("a=b", "v"), false},
      {"key with a control byte", kType, kLabel, host, "", with("a\x01", "v"), false},
      {"empty value is fine", kType, kLabel, host, "", with("flag", ""), true},
      {"type without protocol label", "_bm-kelm.local.", kLabel, host, "", five(), false},
      {"type outside local", "_bm-kelm._tcp.example.", kLabel, host, "", five(), false},
      {"type without underscore", "bm-kelm._tcp.local.", kLabel, host, "", five(), false},
      {"udp type", "_bm-kelm._udp.local.", kLabel, host, "", five(), true},
      {"empty instance", kType, "", host, "", five(), false},
      {"instance over 63 bytes", kType, std::string(64, 'i'), host, "", five(), false},
      {"host outside local", kType, kLabel, kLabel + ".example.", "", five(), false},
      {"address with spaces", kType, kLabel, host, "10.0.0.5, 192.168.1.20", five(), false},
      {"address list with an empty entry", kType, kLabel, host, "10.0.0.5,", five(), false},
      {"address out of range", kType, kLabel, host, "10.0.0.256", five(), false},
      {"address with three parts", kType, kLabel, host, "10.0.5", five(), false},
      {"one address", kType, kLabel, host, "10.0.0.5", five(), true},
  };
  for (const auto& c : cases) {
    auto d = mdns::describe(c.type, c.instance, c.host, c.addresses, 38421, c.txt);
    // The row's description is streamed into each failure message so a broken row can be told
    // apart.
    EXPECT_EQ(d.ok(), c.ok) << c.what;
    if (!d.ok()) {
      EXPECT_EQ(d.error(), KelmError::DiscoveryUnavailable) << c.what;
    }
  }
}

TEST(ResolvedService, PropertyLookupTakesTheFirstKeyWithoutCase) {
  mdns::ResolvedService s;
  // Keys compare without regard to case and the first match wins, so "Device_ID" shadows the later
  // "device_id"; a present key with an empty value gives "", distinct from nullopt for a missing
  // key.
  s.txt = {{"Device_ID", "first"}, {"device_id", "second"}, {"flag", ""}};
  EXPECT_EQ(s.property("device_id"), "first");
  EXPECT_EQ(s.property("flag"), "");
  EXPECT_EQ(s.property("missing"), std::nullopt);
}

}  // namespace
