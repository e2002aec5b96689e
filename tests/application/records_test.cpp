/*
 * Checks the application layer's helpers on their own, without starting a runtime, so each result
 * follows only from its inputs and the environment. Snapshot serialization is compared as whole
 * strings, so key order, escaping and null handling are fixed byte for byte. The default-name test
 * sets and clears COMPUTERNAME and HOSTNAME itself and leaves neither set. The address and
 * progress tests work from literal inputs and a fixed interface list.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "application/runtime.hpp"
#include "application/snapshot.hpp"

namespace app = kelm::application;
namespace ifs = kelm::discovery::interfaces;
using kelm::devices::DeviceState;
using kelm::devices::DeviceView;

// A default Snapshot has revision 0, phase "starting", empty arrays, null notice and file_status,
// and default settings. Any change to a default or to the order of keys breaks this exact
// comparison.
TEST(Snapshot, InitialJsonIsExact) {
  EXPECT_EQ(app::Snapshot{}.serialize(),
            R"({"revision":0,"phase":"starting","platform":"macos","local_name":"This device","local_addresses":[],)"
            R"("enabled":false,"devices":[],"notice":null,"sent":0,"received":0,"file_status":null,)"
            R"("settings":{"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true}})");
}

// The notice's quotes and newline must come out escaped as \" and \n. The non-ASCII bytes of
// file_status pass through unchanged. Empty optional device fields are written as null.
TEST(Snapshot, DevicesAndOptionalTextsAreWrittenInOrder) {
  app::Snapshot s;
  s.revision = 7;
  s.local_addresses = {"10.0.0.2", "192.168.1.4"};
  s.notice = "Say \"hi\"\n";
  s.file_status = "Receiving 1 file \xc2\xb7 5%";
  // Positional fields: id, name, state, trusted, pairing code, approved, generation, as the
  // expected JSON for this entry shows.
  s.devices.push_back({"bm_x", "Mac", DeviceState::Pairing, false, "012345", true, "g-1"});
  s.devices.push_back({"bm_y", "Pad", DeviceState::Blocked, true, std::nullopt, false, std::nullopt});
  EXPECT_EQ(
      s.serialize(),
      R"({"revision":7,"phase":"starting","platform":"macos","local_name":"This device",)"
      R"("local_addresses":["10.0.0.2","192.168.1.4"],"enabled":false,"devices":[)"
      R"({"id":"bm_x","name":"Mac","state":"pairing","trusted":false,"pairing_code":"012345","approved":true,"generation":"g-1"},)"
      R"({"id":"bm_y","name":"Pad","state":"blocked","trusted":true,"pairing_code":null,"approved":false,"generation":null}],)"
      R"("notice":"Say \"hi\"\n","sent":0,"received":0,"file_status":"Receiving 1 file )"
      "\xc2\xb7"
      R"( 5%","settings":{"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true}})");
}

TEST(Snapshot, DeviceStatesHaveTheirJsonNames) {
  const std::pair<DeviceState, const char*> names[] = {
      {DeviceState::Discovered, "discovered"}, {DeviceState::Pairing, "pairing"},     {DeviceState::Trusted, "trusted"},
      {DeviceState::Connecting, "connecting"}, {DeviceState::Connected, "connected"}, {DeviceState::Offline, "offline"},
      {DeviceState::Blocked, "blocked"},
  };
  for (auto& [state, name] : names) EXPECT_EQ(kelm::devices::json_name(state), name);
}

// Names compare as raw bytes. "Mac" sorts before "Mac mini" because it is a prefix of it.
// Uppercase 'M' sorts before lowercase 'a'. The name whose first byte is 0xC3 sorts after every
// ASCII name. Ids 4 and 5 share the name "Mac" and keep their input order.
TEST(Snapshot, DevicesSortByUtf8BytesAndKeepEqualNamesInOrder) {
  std::vector<DeviceView> list;
  for (auto [id, name] : std::initializer_list<std::pair<const char*, const char*>>{
           {"1", "alpha"}, {"2", "\xc3\x89mile"}, {"3", "Mac mini"}, {"4", "Mac"}, {"5", "Mac"}})
    list.push_back({id, name, DeviceState::Offline, false, std::nullopt, false, std::nullopt});
  app::sort_devices(list);
  std::vector<std::string> ids;
  for (auto& d : list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "5", "3", "1", "2"}));
}

// COMPUTERNAME wins when it gives a valid name, cut at its first dot with other spaces kept: "
// desk .lan" gives "  desk ". When COMPUTERNAME is blank or empty before the dot, the result is
// "My device" even with HOSTNAME set. Only bytes that are not valid Unicode send the lookup on to
// HOSTNAME.
TEST(DefaultDeviceName, FromTheEnvironment) {
  struct Case {
    const char* computername;
    const char* hostname;
    const char* expected;
  } cases[] = {
      {"Studio.local", nullptr, "Studio"}, {nullptr, "  desk .lan", "  desk "},
      {".hidden", "other", "My device"},   {"   ", "other", "My device"},  // a blank COMPUTERNAME does not fall through
      {nullptr, nullptr, "My device"},     {"bad\x01name", nullptr, "My device"},  // fails the device-name rule
      {"\xff\xfe", "Backup", "Backup"},  // not valid Unicode: HOSTNAME instead
      {nullptr, "", "My device"},
  };
  for (auto& c : cases) {
    if (c.computername)
      setenv("COMPUTERNAME", c.computername, 1);
    else
      unsetenv("COMPUTERNAME");
    if (c.hostname)
      setenv("HOSTNAME", c.hostname, 1);
    else
      unsetenv("HOSTNAME");
    EXPECT_EQ(app::default_device_name(), c.expected)
        << (c.computername ? c.computername : "(unset)") << " / " << (c.hostname ? c.hostname : "(unset)");
  }
  // Clears both variables so later tests in the same process see neither.
  unsetenv("COMPUTERNAME");
  unsetenv("HOSTNAME");
}

TEST(ParseLocalAddress, PrivateAddressesInsideAnEligibleSubnet) {
  std::vector<ifs::LanInterface> lans = {{{192, 168, 1, 10}, {255, 255, 255, 0}}, {{10, 0, 0, 2}, {255, 0, 0, 0}}};
  struct Case {
    const char* text;
    const char* expected;  // nullptr: error 0
  } cases[] = {
      {"192.168.1.20", "192.168.1.20:38421"},
      {"  192.168.1.20\t", "192.168.1.20:38421"},
      // Unicode white space around the address: no-break, ideographic and
      // line separator, next line.
      {"\xc2\xa0"
       "192.168.1.20\xe3\x80\x80",
       "192.168.1.20:38421"},
      {"\xe2\x80\xa8"
       "192.168.1.20:5000\xc2\x85",
       "192.168.1.20:5000"},
      {"192.168.1.20\xc2\xa0:5000", nullptr},  // inside, not around
      {"\xe2\x80\x8b"
       "192.168.1.20",
       nullptr},  // zero width space is not white space
      {"\xc2\xa0", nullptr},
      {"192.168.1.20:5000", "192.168.1.20:5000"},
      {"10.200.3.4:65535", "10.200.3.4:65535"},
      {"192.168.1.20:0", nullptr},
      {"192.168.1.20:65536", nullptr},
      {"192.168.1.20:", nullptr},
      {"192.168.1.10", nullptr},  // this device's own address
      {"192.168.2.20", nullptr},  // another subnet
      {"172.16.0.1", nullptr},    // private, but no interface there
      {"8.8.8.8", nullptr},
      {"laptop.local", nullptr},
      {"[fe80::1]:38421", nullptr},
      {"192.168.1.020", nullptr},
      {"", nullptr},
  };
  for (auto& c : cases) {
    // Every refusal has to carry InvalidAddress, the same code the runtime's ConnectAddress action
    // reports.
    auto r = app::parse_local_address(c.text, lans);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->to_string(), c.expected);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), kelm::error::KelmError::InvalidAddress);
    }
  }
}

#include "application/runtime_impl.hpp"

// The word is "file" only for a count of 1, so 0 files reads "files". The percent is done over
// total, rounded down and capped at 99, and a total of 0 gives 0%. For example, 100 of 100 reads
// 99%, and UINT64_MAX/2 of UINT64_MAX rounds down to 49%.
TEST(FileProgress, TextAndPercent) {
  struct Case {
    std::uint64_t done, total, files;
    const char* text;
  } cases[] = {
      {0, 0, 1, "Receiving 1 file \xc2\xb7 0%"},
      {50, 100, 2, "Receiving 2 files \xc2\xb7 50%"},
      {100, 100, 0, "Receiving 0 files \xc2\xb7 99%"},
      {UINT64_MAX, UINT64_MAX, 3, "Receiving 3 files \xc2\xb7 99%"},  // no wrap in the product
      {UINT64_MAX / 2, UINT64_MAX, 1, "Receiving 1 file \xc2\xb7 49%"},
  };
  for (auto& c : cases) EXPECT_EQ(app::progress_text(c.done, c.total, c.files), c.text);
}
