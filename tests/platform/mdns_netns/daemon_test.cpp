// Our responder and browser between hosts of a namespace test bed.
#include <thread>

#include "platform/mdns_netns/bed.hpp"
#include "support/run.hpp"

namespace kelm::testing {
namespace {

using namespace std::chrono_literals;
using error::KelmError;
using mdns::Ipv4;

class DaemonOnLan : public MdnsBed {};

const std::string kLabelA = "bm-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kLabelB = "bm-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// Full names as resolve_all keys them: instance label, a dot, then the type with its trailing dot.
const std::string kFullA = kLabelA + "." + kType;
const std::string kFullB = kLabelB + "." + kType;

TEST_F(DaemonOnLan, TwoHostsFindEachOtherAndThemselves) {
  auto a = daemon_in(1);
  auto b = daemon_in(2);
  ASSERT_TRUE(a.ok() && b.ok());
  // The monitor is opened before registering, so A's announcement is among the events it delivers.
  auto a_monitor = kelm::test::run(a->monitor());
  ASSERT_TRUE(a_monitor.ok());
  // Both daemons drop every interface and then enable only their own bed address, so they meet
  // over the bridge.
  ASSERT_TRUE(kelm::test::run(a->disable_all_interfaces()).ok());
  ASSERT_TRUE(kelm::test::run(b->disable_all_interfaces()).ok());
  ASSERT_TRUE(kelm::test::run(a->enable_interface(netns::Bed::ipv4(1))).ok());
  ASSERT_TRUE(kelm::test::run(b->enable_interface(netns::Bed::ipv4(2))).ok());
  ASSERT_TRUE(kelm::test::run(a->register_service(service(kLabelA, "10.77.0.1", "Alpha", 'a'))).ok());
  ASSERT_TRUE(kelm::test::run(b->register_service(service(kLabelB, "10.77.0.2", "Beta", 'b'))).ok());
  auto a_browse = kelm::test::run(a->browse(kType));
  auto b_browse = kelm::test::run(b->browse(kType));
  ASSERT_TRUE(a_browse.ok() && b_browse.ok());

  // Each browser waits for both names, its own included; resolve_all gives up after 15 s, so a
  // name that never resolves shows as a size of 1.
  auto seen_by_a = resolve_all(*a_browse, {kFullA, kFullB});
  auto seen_by_b = resolve_all(*b_browse, {kFullA, kFullB});
  ASSERT_EQ(seen_by_a.size(), 2u);
  ASSERT_EQ(seen_by_b.size(), 2u);
  const auto& beta = seen_by_a.at(kFullB);
  EXPECT_EQ(beta.port, 38421);
  EXPECT_EQ(beta.addresses, std::vector<Ipv4>{netns::Bed::ipv4(2)});
  EXPECT_EQ(beta.property("device_name"), "Beta");
  EXPECT_EQ(beta.property("device_id"), "bm_" + std::string(64, 'b'));
  EXPECT_EQ(beta.property("protocol_version"), "2");
  EXPECT_EQ(seen_by_b.at(kFullA).property("device_name"), "Alpha");
  EXPECT_EQ(seen_by_b.at(kFullA).addresses, std::vector<Ipv4>{netns::Bed::ipv4(1)});
  EXPECT_EQ(seen_by_a.at(kFullA).property("device_name"), "Alpha");  // its own service

  // The first monitor event must be A's own announcement; any other event arriving first fails the
  // test.
  auto announced = next(*a_monitor, 5s);
  ASSERT_TRUE(announced.has_value());
  ASSERT_TRUE(std::holds_alternative<mdns::Announced>(*announced));
  EXPECT_EQ(std::get<mdns::Announced>(*announced).full_name, kFullA);

  // B shuts down: A hears the goodbye and reports the removal.
  auto stopped = b->shutdown();
  ASSERT_TRUE(stopped.ok());
  // shutdown returns a receiver that yields a value once B has stopped; waiting on it lets B
  // finish before A is checked for the removal.
  EXPECT_TRUE(stopped->receive_blocking().has_value());
  EXPECT_TRUE(removed(*a_browse, kFullB, 5s));
}

TEST_F(DaemonOnLan, DroppingTheDaemonSaysGoodbye) {
  auto watcher = daemon_in(2);
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(kelm::test::run(watcher->enable_interface(netns::Bed::ipv4(2))).ok());
  auto browse = kelm::test::run(watcher->browse(kType));
  ASSERT_TRUE(browse.ok());
  {
    // The inner scope ends this Daemon's lifetime without calling shutdown, so its destruction
    // alone must make the watcher report the removal within 3 s.
    auto gone = daemon_in(1);
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE(kelm::test::run(gone->enable_interface(netns::Bed::ipv4(1))).ok());
    ASSERT_TRUE(kelm::test::run(gone->register_service(service(kLabelA, "10.77.0.1", "Gone", 'a'))).ok());
    ASSERT_EQ(resolve_all(*browse, {kFullA}).size(), 1u);
  }
  EXPECT_TRUE(removed(*browse, kFullA, 3s));
}

TEST_F(DaemonOnLan, InterfacesEnableByAddressOnly) {
  auto d = daemon_in(1);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(kelm::test::run(d->disable_all_interfaces()).ok());
  EXPECT_TRUE(kelm::test::run(d->enable_interface(netns::Bed::ipv4(1))).ok());
  EXPECT_TRUE(kelm::test::run(d->enable_interface(netns::Bed::ipv4(1))).ok());  // the list may name it twice
  EXPECT_EQ(kelm::test::run(d->enable_interface(netns::Bed::ipv4(2))), error::Status(KelmError::DiscoveryUnavailable));
  EXPECT_EQ(kelm::test::run(d->enable_interface(Ipv4{127, 0, 0, 2})), error::Status(KelmError::DiscoveryUnavailable));
  // Disabling everything and enabling again must succeed, so the enabled set can be rebuilt at any
  // time.
  EXPECT_TRUE(kelm::test::run(d->disable_all_interfaces()).ok());
  EXPECT_TRUE(kelm::test::run(d->enable_interface(netns::Bed::ipv4(1))).ok());
}

TEST_F(DaemonOnLan, WithoutInterfacesNothingIsHeardOrSent) {
  auto quiet = daemon_in(1);
  auto listener = daemon_in(2);
  ASSERT_TRUE(quiet.ok() && listener.ok());
  auto monitor = kelm::test::run(quiet->monitor());
  ASSERT_TRUE(kelm::test::run(quiet->disable_all_interfaces()).ok());
  // The service has an empty address list, which describe accepts.
  ASSERT_TRUE(kelm::test::run(quiet->register_service(service(kLabelA, "", "Quiet", 'a'))).ok());
  auto own = kelm::test::run(quiet->browse(kType));
  ASSERT_TRUE(kelm::test::run(listener->enable_interface(netns::Bed::ipv4(2))).ok());
  auto heard = kelm::test::run(listener->browse(kType));
  ASSERT_TRUE(monitor.ok() && own.ok() && heard.ok());
  // A fixed 2.5 s wait; with no interface the quiet daemon must neither announce, nor see its own
  // service, nor be heard by host 2, so all three queues stay empty.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(monitor->size(), 0u);
  EXPECT_EQ(own->size(), 0u);
  EXPECT_EQ(heard->size(), 0u);
}

TEST_F(DaemonOnLan, ShutdownClosesStreamsAndRefusesFurtherWork) {
  auto d = daemon_in(1);
  ASSERT_TRUE(d.ok());
  auto monitor = kelm::test::run(d->monitor());
  auto browse = kelm::test::run(d->browse(kType));
  ASSERT_TRUE(monitor.ok() && browse.ok());
  auto stopped = d->shutdown();
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->receive_blocking().has_value());
  EXPECT_TRUE(monitor->is_finished());
  EXPECT_TRUE(browse->is_finished());
  // A second shutdown fails, and so does every other call made after the first.
  EXPECT_FALSE(d->shutdown().ok());
  EXPECT_FALSE(kelm::test::run(d->enable_interface(netns::Bed::ipv4(1))).ok());
  EXPECT_FALSE(kelm::test::run(d->register_service(service(kLabelA, "", "x", 'a'))).ok());
  EXPECT_FALSE(kelm::test::run(d->browse(kType)).ok());
  EXPECT_FALSE(kelm::test::run(d->monitor()).ok());
  EXPECT_FALSE(kelm::test::run(d->disable_all_interfaces()).ok());
}

TEST_F(DaemonOnLan, BrowseRefusesABadType) {
  auto d = daemon_in(1);
  ASSERT_TRUE(d.ok());
  // The type is refused when browse is called, not reported later on a stream.
  EXPECT_EQ(kelm::test::run(d->browse("not a..name")).error(), KelmError::DiscoveryUnavailable);
}

}  // namespace
}  // namespace kelm::testing
