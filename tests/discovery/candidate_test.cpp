/*
 * Checks Advertisement::candidate. It takes a received advertisement, its source address, the
 * local LAN interfaces and the device's own id, and gives either a Candidate to dial or
 * KelmError::UnsupportedMessage. The refusal table changes one thing at a time from a valid
 * advertisement or its source. The acceptance table varies only source and interfaces, for both
 * message types. An accepted Candidate keeps the id and name and pairs the source address with the
 * advertised port.
 */
#include "discovery/candidate.hpp"
#include "support/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelm::discovery::Advertisement;
using kelm::discovery::Candidate;
using kelm::error::KelmError;
namespace ifs = kelm::discovery::interfaces;

using kelm::test::ip;
ifs::LanInterface lan(const char* addr, const char* mask) { return {ip(addr), ip(mask)}; }

// Passed to candidate as the device's own id, so an advertisement carrying it must be refused.
const std::string kOwnId = "bm_" + std::string(64, 'a');
const std::string kPeerId = "bm_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid advertisement from the peer; every refusal case differs from it in a single field, or
// only in source and interfaces.
Advertisement peer_ad() { return Advertisement{"DISCOVER", 2, kPeerId, "Desk", 38421}; }

const std::vector<ifs::LanInterface> kHome = {lan("192.168.1.20", "255.255.255.0")};

TEST(CandidateRules, RefusalsGiveErrorEight) {
  struct Case {
    const char* what;
    Advertisement ad;
    const char* source;
    std::vector<ifs::LanInterface> interfaces;
  };
  // Copies peer_ad and applies one change, so each case's what names the only field that differs
  // from a valid message.
  auto with = [](auto change) {
    Advertisement a = peer_ad();
    change(a);
    return a;
  };
  // From the cases: protocol must be exactly 2, the port nonzero, and the type exactly DISCOVER or
  // DISCOVER_RESPONSE. The id must be bm_ plus exactly 64 lowercase hex digits and not the own id.
  // The source must be private and inside some interface's subnet without being that interface's
  // own address. The name must not be blank, must be at most 80 characters, and must be UTF-8
  // without control characters, DEL and C1 included.
  const Case cases[] = {
      {"protocol 1", with([](Advertisement& a) { a.protocol = 1; }), "192.168.1.30", kHome},
      {"protocol 3", with([](Advertisement& a) { a.protocol = 3; }), "192.168.1.30", kHome},
      {"port 0", with([](Advertisement& a) { a.port = 0; }), "192.168.1.30", kHome},
      {"own id", with([](Advertisement& a) { a.device_id = kOwnId; }), "192.168.1.30", kHome},
      {"lowercase type", with([](Advertisement& a) { a.type = "discover"; }), "192.168.1.30", kHome},
      {"other type", with([](Advertisement& a) { a.type = "HELLO"; }), "192.168.1.30", kHome},
      {"empty type", with([](Advertisement& a) { a.type = ""; }), "192.168.1.30", kHome},
      {"uppercase hex", with([](Advertisement& a) { a.device_id = "bm_" + std::string(64, 'A'); }), "192.168.1.30",
       kHome},
      {"63 digits", with([](Advertisement& a) { a.device_id = "bm_" + std::string(63, 'b'); }), "192.168.1.30", kHome},
      {"65 digits", with([](Advertisement& a) { a.device_id = "bm_" + std::string(65, 'b'); }), "192.168.1.30", kHome},
      {"other prefix", with([](Advertisement& a) { a.device_id = "xx_" + std::string(64, 'b'); }), "192.168.1.30",
       kHome},
      {"non-hex digit", with([](Advertisement& a) { a.device_id = "bm_" + std::string(63, 'b') + "g"; }),
       "192.168.1.30", kHome},
      {"no interfaces", peer_ad(), "192.168.1.30", {}},
      {"shared address space", peer_ad(), "100.64.0.7", {lan("192.168.1.20", "0.0.0.0")}},
      {"link-local", peer_ad(), "169.254.1.1", {lan("192.168.1.20", "0.0.0.0")}},
      {"public", peer_ad(), "203.0.113.7", {lan("192.168.1.20", "0.0.0.0")}},
      {"own interface address", peer_ad(), "192.168.1.20", kHome},
      {"other subnet", peer_ad(), "192.168.2.5", kHome},
      {"name of spaces", with([](Advertisement& a) { a.device_name = "   "; }), "192.168.1.30", kHome},
      {"empty name", with([](Advertisement& a) { a.device_name = ""; }), "192.168.1.30", kHome},
      {"81 characters", with([](Advertisement& a) { a.device_name = std::string(81, 'n'); }), "192.168.1.30", kHome},
      {"control character", with([](Advertisement& a) { a.device_name = "Desk\x7f"; }), "192.168.1.30", kHome},
      {"C1 control", with([](Advertisement& a) { a.device_name = "Desk\xc2\x85"; }), "192.168.1.30", kHome},
      {"not UTF-8", with([](Advertisement& a) { a.device_name = "Desk\xff"; }), "192.168.1.30", kHome},
  };
  for (const auto& c : cases) {
    auto r = c.ad.candidate(ip(c.source), c.interfaces, kOwnId);
    // ASSERT ends the test on a wrongly accepted case, before error() is read from it.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), KelmError::UnsupportedMessage) << c.what;
  }
}

TEST(CandidateRules, AcceptedSourcesBecomeDialTargets) {
  struct Case {
    const char* what;
    const char* source;
    std::vector<ifs::LanInterface> interfaces;
  };
  // The broadcast address counts as a source inside the subnet. A zero netmask puts any private
  // source in the subnet. A source equal to one interface's own address is still accepted when
  // another interface's subnet holds it.
  const Case cases[] = {
      {"same /24", "192.168.1.30", kHome},
      {"wider netmask", "192.168.2.5", {lan("192.168.1.20", "255.255.0.0")}},
      {"zero netmask takes any private source", "10.9.8.7", {lan("192.168.1.20", "0.0.0.0")}},
      {"subnet broadcast address", "192.168.1.255", kHome},
      {"second interface matches", "10.0.0.7", {lan("192.168.1.20", "255.255.255.0"), lan("10.0.0.5", "255.0.0.0")}},
      {"own address of one interface, neighbour of another",
       "10.0.0.5",
       {lan("10.0.0.5", "255.255.255.255"), lan("10.0.0.6", "255.255.255.0")}},
      {"172.16/12", "172.31.0.9", {lan("172.16.0.1", "255.240.0.0")}},
  };
  for (const auto& c : cases) {
    // Both message types must give the same Candidate. The port is set away from peer_ad's value
    // to show that it comes from the advertisement, not from the sender.
    for (const char* type : {"DISCOVER", "DISCOVER_RESPONSE"}) {
      Advertisement ad = peer_ad();
      ad.type = type;
      ad.port = 40001;
      auto r = ad.candidate(ip(c.source), c.interfaces, kOwnId);
      ASSERT_TRUE(r.ok()) << c.what << " " << type;
      // The address is where it was seen, the port the one it advertises.
      EXPECT_EQ(*r, (Candidate{kPeerId, "Desk", {ip(c.source), 40001}})) << c.what;
    }
  }
}

// Pairs with the 81-character refusal: the limit counts characters, so a name of 80 characters is
// accepted and returned byte for byte, although it is one byte over 80.
TEST(CandidateRules, NameAtTheLimitIsAccepted) {
  Advertisement ad = peer_ad();
  ad.device_name = std::string(79, 'n') + "\xc3\xa9";  // 80 scalar values, 81 bytes
  auto r = ad.candidate(ip("192.168.1.30"), kHome, kOwnId);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device_name, ad.device_name);
}

}  // namespace
