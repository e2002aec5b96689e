// Our responder and browser against implementations we did not write:
// python3-zeroconf and Avahi, each on another host of the test bed.
#include <nlohmann/json.hpp>

#include "platform/mdns_netns/bed.hpp"
#include "support/run.hpp"

namespace kelm::testing {
namespace {

using namespace std::chrono_literals;
using mdns::Ipv4;

// ours_ keeps the daemon under test alive after the helper that made it returns, until the fixture
// itself is destroyed.
class Interop : public MdnsBed {
 protected:
  // Our service on host 1, announced.
  void publish_ours() {
    auto d = daemon_in(1);
    ASSERT_TRUE(d.ok());
    ours_.emplace(std::move(d.value()));
    auto monitor = kelm::test::run(ours_->monitor());
    ASSERT_TRUE(monitor.ok());
    ASSERT_TRUE(kelm::test::run(ours_->enable_interface(netns::Bed::ipv4(1))).ok());
    ASSERT_TRUE(kelm::test::run(ours_->register_service(service(kLabel, "10.77.0.1", "Desk One", 'd'))).ok());
    // Returns only after the monitor reports Announced within 10 s, so the peer tool started next
    // looks for a service already announced.
    auto e = next(*monitor, 10s);
    ASSERT_TRUE(e && std::holds_alternative<mdns::Announced>(*e));
  }

  // Our browser on host 1.
  platform::async::Receiver<mdns::ServiceEvent> browse_ours() {
    auto d = daemon_in(1);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(d.ok());
    ours_.emplace(std::move(d.value()));
    EXPECT_TRUE(kelm::test::run(ours_->enable_interface(netns::Bed::ipv4(1))).ok());
    auto rx = kelm::test::run(ours_->browse(kType));
    EXPECT_TRUE(rx.ok());
    return std::move(rx.value());
  }

  static std::string peer_script() {
    // Paths are built from KELM_SOURCE_DIR so the scripts are found whatever the working directory
    // is.
    return std::string(KELM_SOURCE_DIR) + "/tests/platform/mdns_netns/zeroconf_peer.py";
  }
  static std::string avahi_script() { return std::string(KELM_SOURCE_DIR) + "/scripts/netns-avahi.sh"; }

  static const inline std::string kLabel = "bm-dddddddddddddddddddddddddddddddd";
  std::optional<mdns::Daemon> ours_;
};

// The TXT pairs service() produces for kLabel with digit 'd' and name "Desk One", in the order
// they are registered.
const std::vector<std::pair<std::string, std::string>> kTxt = {
    {"device_id", "bm_" + std::string(64, 'd')},
    {"device_name", "Desk One"},
    {"platform", "macos"},
    {"app_version", "0.2.3"},
    {"protocol_version", "2"},
};

TEST_F(Interop, ZeroconfSeesOurServiceWithItsTxtKeys) {
  publish_ours();
  // The zeroconf peer runs in host 3 and prints one JSON object per line, then "done".
  auto peer = bed().spawn_in(3, {"/usr/bin/python3", peer_script(), "browse", kType, "10"});
  ASSERT_TRUE(peer.has_value());
  std::optional<nlohmann::json> found;
  while (auto line = peer->read_line(15s)) {
    if (*line == "done") break;
    // With exceptions turned off, nlohmann::json::parse returns a discarded value for a line that
    // is not JSON, and such lines are skipped.
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_discarded() && j["name"] == kLabel + "." + kType) {
      found = j;
      break;
    }
  }
  ASSERT_TRUE(found.has_value()) << "zeroconf did not resolve our service";
  EXPECT_EQ((*found)["port"], 38421);
  EXPECT_EQ((*found)["server"], kLabel + ".local.");
  EXPECT_EQ((*found)["addresses"], nlohmann::json::array({"10.77.0.1"}));
  std::vector<std::pair<std::string, std::string>> txt;
  // properties arrives as an array of two-element arrays, so order survives and the comparison
  // below checks it.
  for (const auto& kv : (*found)["properties"]) txt.emplace_back(kv[0], kv[1]);
  EXPECT_EQ(txt, kTxt);  // all five, in our order
}

TEST_F(Interop, OurBrowserResolvesAndLosesAZeroconfService) {
  auto events = browse_ours();
  auto peer = bed().spawn_in(3, {"/usr/bin/python3", peer_script(), "register", kType, "zc-peer", "10.77.0.3", "38421",
                                 "device_id=bm_" + std::string(64, 'c'), "device_name=Zed", "platform=macos",
                                 "app_version=0.2.3", "protocol_version=2"});
  ASSERT_TRUE(peer.has_value());
  // The peer prints "registered" once its service is up; reading that first keeps the resolve wait
  // from starting before the peer is ready.
  ASSERT_EQ(peer->read_line(15s), "registered");
  const std::string full = "zc-peer." + kType;
  auto got = resolve_all(events, {full});
  ASSERT_EQ(got.count(full), 1u);
  const auto& s = got.at(full);
  EXPECT_EQ(s.port, 38421);
  EXPECT_EQ(s.addresses, std::vector<Ipv4>{netns::Bed::ipv4(3)});
  EXPECT_EQ(s.property("device_id"), "bm_" + std::string(64, 'c'));
  EXPECT_EQ(s.property("device_name"), "Zed");
  EXPECT_EQ(s.property("protocol_version"), "2");

  peer->close_stdin();  // unregisters with a goodbye
  // Waiting for "unregistered" means the goodbye has gone out before our browser is checked for
  // the removal.
  EXPECT_EQ(peer->read_line(10s), "unregistered");
  EXPECT_TRUE(removed(events, full, 5s));
}

// avahi-browse -p lines: "=;iface;IPv4;name;type;domain;host;address;port;txt..."
std::vector<std::string> split(const std::string& line) {
  // Every ';' splits, even inside quotes; empty fields are kept and the last field is always
  // pushed, so n separators give n + 1 fields.
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == ';') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

TEST_F(Interop, AvahiBrowseSeesOurService) {
  publish_ours();
  // avahi-browse -r resolves what it finds and -p prints the ';'-separated lines parsed below; the
  // script runs it in host 2.
  auto avahi = bed().spawn_in(2, {avahi_script(), "kqv2", "--", "avahi-browse", "-rp", "_bm-kelm._tcp"});
  ASSERT_TRUE(avahi.has_value());
  std::optional<std::vector<std::string>> found;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    auto line = avahi->read_line(1s);
    if (!line) continue;
    auto f = split(*line);
    // Only resolved lines start with "="; requiring IPv4 and at least 10 fields skips IPv6 and
    // short lines, and field 3 is the instance name.
    if (f.size() >= 10 && f[0] == "=" && f[2] == "IPv4" && f[3] == kLabel) found = f;
  }
  ASSERT_TRUE(found.has_value()) << "avahi-browse did not resolve our service";
  EXPECT_EQ((*found)[4], "_bm-kelm._tcp");
  // Avahi prints the host without the trailing root dot that was registered.
  EXPECT_EQ((*found)[6], kLabel + ".local");
  EXPECT_EQ((*found)[7], "10.77.0.1");
  EXPECT_EQ((*found)[8], "38421");
  // Field 9 holds each TXT string in double quotes, so each key=value pair is searched as a quoted
  // substring rather than found by position.
  for (const auto& [k, v] : kTxt) EXPECT_NE((*found)[9].find("\"" + k + "=" + v + "\""), std::string::npos) << k;
}

TEST_F(Interop, OurBrowserResolvesAndLosesAnAvahiPublishedService) {
  auto events = browse_ours();
  auto avahi =
      bed().spawn_in(2, {avahi_script(), "kqv2", "--", "avahi-publish", "-s", "avahi-peer", "_bm-kelm._tcp", "38421",
                         "device_id=bm_" + std::string(64, 'e'), "device_name=Avahi Box", "protocol_version=2"});
  ASSERT_TRUE(avahi.has_value());
  const std::string full = "avahi-peer." + kType;
  // Waits up to 20 s, longer than the default 15 s.
  auto got = resolve_all(events, {full}, 20s);
  ASSERT_EQ(got.count(full), 1u) << "our browser did not resolve the Avahi service";
  const auto& s = got.at(full);
  EXPECT_EQ(s.port, 38421);
  // avahi-publish is given no host name, so this is the name the Avahi side in host 2 uses, not
  // one chosen by the test.
  EXPECT_EQ(s.host, "kq-avahi-2.local.");
  EXPECT_EQ(s.addresses, std::vector<Ipv4>{netns::Bed::ipv4(2)});
  EXPECT_EQ(s.property("device_name"), "Avahi Box");
  EXPECT_EQ(s.property("device_id"), "bm_" + std::string(64, 'e'));

  avahi->kill();  // the daemon withdraws the service with a goodbye
  // Our browser must report the removal within 5 s of the kill.
  EXPECT_TRUE(removed(events, full, 5s));
}

}  // namespace
}  // namespace kelm::testing
