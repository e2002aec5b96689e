/*
 * Checks the JSON text form of a discovery advertisement and the broadcast addresses taken from an
 * interface list. write_advertisement must give five keys in one fixed order with JSON escapes.
 * read_advertisement must return the same Advertisement for that text, for the keys in any order,
 * for surrounding whitespace and for a five-element array. Any other shape, range or number form
 * must give nullopt. broadcast_targets maps each interface to its subnet broadcast address, one
 * entry per interface, in input order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "discovery/udp.hpp"

namespace {

using kelm::discovery::Advertisement;
using kelm::discovery::broadcast_targets;
using kelm::discovery::read_advertisement;
using kelm::discovery::write_advertisement;
namespace ifs = kelm::discovery::interfaces;

// A well-formed device id, bm_ and 64 lowercase hex digits, which the writer must pass through
// unchanged.
const std::string kId = "bm_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(AdvertisementJson, WritesCompactKeysInFixedOrder) {
  Advertisement ad{"DISCOVER", 2, kId, "Desk \"A\"\n\x01", 38421};
  EXPECT_EQ(write_advertisement(ad), R"({"type":"DISCOVER","protocol":2,"device_id":")" + kId +
                                         R"(","device_name":"Desk \"A\"\n\u0001","port":38421})");
  Advertisement answer{"DISCOVER_RESPONSE", 255, "", "Caf\xc3\xa9", 65535};
  EXPECT_EQ(write_advertisement(answer),
            "{\"type\":\"DISCOVER_RESPONSE\",\"protocol\":255,\"device_id\":\"\",\"device_name\":\"Caf\xc3\xa9\","
            "\"port\":65535}");
  // Reading back what was written must give an equal value, so every escape the writer uses is one
  // the reader decodes.
  EXPECT_EQ(read_advertisement(write_advertisement(ad)), ad);
  EXPECT_EQ(read_advertisement(write_advertisement(answer)), answer);
}

TEST(AdvertisementJson, ReadsObjectsInAnyOrderAndArrays) {
  const Advertisement want{"DISCOVER_RESPONSE", 2, "id", "Desk", 38421};
  const char* accepted[] = {
      R"({"type":"DISCOVER_RESPONSE","protocol":2,"device_id":"id","device_name":"Desk","port":38421})",
      R"({"port":38421,"device_name":"Desk","device_id":"id","protocol":2,"type":"DISCOVER_RESPONSE"})",
      " \t\r\n{ \"type\" : \"DISCOVER_RESPONSE\", \"protocol\": 2, \"device_id\": \"id\", \"device_name\": "
      "\"Desk\", \"port\": 38421 } \n\t\r ",
      R"(["DISCOVER_RESPONSE",2,"id","Desk",38421])",
      R"({"type":"DISCOVER_RESPONSE","protocol":2,"device_id":"\u0069d","device_name":"Desk","port":38421})",
  };
  // The text is streamed with a failed expectation so the failing case can be told apart.
  for (const char* text : accepted) EXPECT_EQ(read_advertisement(text), want) << text;
}

TEST(AdvertisementJson, DropsEverythingElse) {
  // Each text must read as nullopt. Protocol above 255 or negative, port negative or above 65535,
  // and 2.0, 2e0 or "2" in place of 2 are all refused even where equal in value. A form feed after
  // the value is refused, although space, tab, CR and LF are accepted. The last case holds byte
  // 0xff, which is not UTF-8.
  const char* refused[] = {
      // sixth key, missing key, repeated key
      R"({"type":"DISCOVER","protocol":2,"device_id":"id","device_name":"D","port":1,"extra":0})",
      R"({"type":"DISCOVER","protocol":2,"device_id":"id","device_name":"D"})",
      R"({"type":"DISCOVER","protocol":2,"device_id":"id","device_name":"D","port":1,"port":1})",
      R"({"type":"DISCOVER","type":"DISCOVER","device_id":"id","device_name":"D","port":1})",
      // ranges and number forms
      R"({"type":"DISCOVER","protocol":256,"device_id":"id","device_name":"D","port":1})",
      R"({"type":"DISCOVER","protocol":-1,"device_id":"id","device_name":"D","port":1})",
      R"({"type":"DISCOVER","protocol":2.0,"device_id":"id","device_name":"D","port":1})",
      R"({"type":"DISCOVER","protocol":2e0,"device_id":"id","device_name":"D","port":1})",
      R"({"type":"DISCOVER","protocol":2,"device_id":"id","device_name":"D","port":-1})",
      R"({"type":"DISCOVER","protocol":2,"device_id":"id","device_name":"D","port":65536})",
      R"({"type":"DISCOVER","protocol":"2","device_id":"id","device_name":"D","port":1})",
      // wrong kinds of text fields
      R"({"type":null,"protocol":2,"device_id":"id","device_name":"D","port":1})",
      R"({"type":"DISCOVER","protocol":2,"device_id":7,"device_name":"D","port":1})",
      R"({"type":"DISCOVER","protocol":2,"device_id":"id","device_name":["D"],"port":1})",
      // arrays of the wrong length, other values
      R"(["DISCOVER",2,"id","D"])",
      R"(["DISCOVER",2,"id","D",1,0])",
      R"("DISCOVER")",
      "",
      // trailing data, a second value, broken text
      R"({"type":"DISCOVER","protocol":2,"device_id":"id","device_name":"D","port":1}x)",
      R"({"type":"DISCOVER","protocol":2,"device_id":"id","device_name":"D","port":1}{})",
      R"({"type":"DISCOVER","protocol":2,"device_id":"id","device_name":"D","port":1})"
      "\f",
      R"({"type":"DISCOVER","protocol":2,"device_id":"id","device_name":"D","port":1)",
      "{\"type\":\"DISCOVER\",\"protocol\":2,\"device_id\":\"id\",\"device_name\":\"\xff\",\"port\":1}",
  };
  for (const char* text : refused) EXPECT_EQ(read_advertisement(text), std::nullopt) << text;
}

TEST(BroadcastTargets, SubnetBroadcastPerInterfaceInListOrder) {
  // value() throws on a malformed literal, so a typo in the table fails loudly instead of passing.
  auto ip = [](const char* t) { return ifs::parse_ipv4(t).value(); };
  const std::vector<ifs::LanInterface> list = {
      {ip("192.168.1.20"), ip("255.255.255.0")}, {ip("192.168.1.20"), ip("255.255.0.0")},
      {ip("10.0.0.5"), ip("255.255.255.255")},   {ip("172.16.4.1"), ip("0.0.0.0")},
      {ip("192.168.1.21"), ip("255.255.255.0")},
  };
  const std::vector<ifs::Ipv4> want = {ip("192.168.1.255"), ip("192.168.255.255"), ip("10.0.0.5"),
                                       ip("255.255.255.255"), ip("192.168.1.255")};
  EXPECT_EQ(broadcast_targets(list), want);
  // An empty interface list gives no targets.
  EXPECT_TRUE(broadcast_targets({}).empty());
}

}  // namespace
