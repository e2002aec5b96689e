#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "application/runtime.hpp"
#include "database/database.hpp"
#include "platform/async/timing.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/log/log.hpp"
#include "platform/pasteboard/memory.hpp"
#include "security/identity/identity.hpp"
#include "support/address.hpp"
#include "support/fake_lan.hpp"
#include "support/private_network.hpp"
#include "support/run.hpp"
#include "support/runtime_harness.hpp"
#include "support/temp_dir.hpp"

namespace app = kelm::application;
namespace async = kelm::platform::async;
namespace ifs = kelm::discovery::interfaces;
using kelm::application::Action;
using kelm::devices::DeviceState;
using kelm::error::KelmError;
using kelm::error::Status;
using kelm::test::act;
using kelm::test::device;
using kelm::test::run;
using kelm::test::wait_for;
using kelm::test::wait_ready;
using namespace std::chrono_literals;

// The runtime binds port 38421 and dials private addresses: all of it
// happens inside a network namespace of this program's own.
static auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new kelm::test::PrivateNetwork("10.77.0.1/32 10.77.0.9/32"));

namespace {

// The first snapshot after a clean start: revision 1, phase ready, the name "Studio", the
// namespace's first address as the only local address, sharing off and no devices.
constexpr const char* kInitialReady =
    R"({"revision":1,"phase":"ready","platform":"macos","local_name":"Studio","local_addresses":["10.77.0.1"],)"
    R"("enabled":false,"devices":[],"notice":null,"sent":0,"received":0,"file_status":null,)"
    R"("settings":{"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true}})";

class Runtime : public kelm::test::RuntimeTest {
 protected:
  // gtest builds a new fixture for each test, so every test gets a harness of its own.
  kelm::test::RuntimeHarness hx;
};

}  // namespace

// A first start has to create the data directory with owner-only access and the database file.
// After stop the last snapshot stays as it was, actions answer InvalidState, and a second stop is
// harmless.
TEST_F(Runtime, FirstStartPublishesTheReadySnapshotAndMakesAPrivateDataDirectory) {
  auto h = app::start(hx.data(), hx.options());
  auto s = wait_ready(h);
  EXPECT_EQ(s.serialize(), kInitialReady);
  struct stat st {};
  ASSERT_EQ(stat(hx.data().c_str(), &st), 0);
  // Masks st_mode to its permission bits so the file-type bits do not enter the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(hx.data() / "kelm.sqlite3"));
  run(h.stop());
  EXPECT_TRUE(h.stopped());
  EXPECT_EQ(h.snapshot().serialize(), kInitialReady) << "nothing is published while stopping";
  EXPECT_EQ(act(h, Action::Sync{true}), Status(KelmError::InvalidState)) << "a stopped runtime answers 9";
  run(h.stop());  // a second stop returns at once
}

TEST_F(Runtime, TakenPortGivesTheErrorSnapshotAndLogLine) {
  boost::asio::io_context io;
  // Holding 38421 on every address takes the runtime's listening port, so start-up must fail with
  // PortUnavailable.
  boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::address_v4::any(), 38421});
  kelm::platform::log::Capture logs;
  auto h = app::start(hx.data(), hx.options());
  auto s = wait_ready(h);
  // The error snapshot is the first publication, with no "ready" before it.
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.notice, std::string(kelm::error::sentence(KelmError::PortUnavailable)));
  // After a failed start the runtime stops on its own; the test waits for that before it reads the
  // log.
  wait_for(h, [&](const app::Snapshot&) { return h.stopped(); });
  bool logged = false;
  // The record must match exactly: error level, this message, and a single field "category" that
  // holds the error sentence.
  for (auto& r : logs.records())
    if (r.message == "Tandemquill startup stopped" && r.level == kelm::platform::log::Level::Error &&
        r.fields.size() == 1 && r.fields[0].name == "category" &&
        r.fields[0].value == kelm::error::sentence(KelmError::PortUnavailable))
      logged = true;
  EXPECT_TRUE(logged);
  EXPECT_EQ(act(h, Action::Sync{true}), Status(KelmError::InvalidState));
  run(h.stop());
}

TEST_F(Runtime, NewerStoreIsRefusedAndLeftUntouched) {
  std::filesystem::create_directories(hx.data());
  {
    // Opening once creates the file with the current schema. The handle closes at the end of this
    // block, before the version is raised.
    auto db = kelm::database::Database::open(hx.data() / "kelm.sqlite3");
    ASSERT_TRUE(db.ok());
  }
  // Raise the schema version the way a newer program would.
  ASSERT_EQ(std::system(("sqlite3 " + (hx.data() / "kelm.sqlite3").string() + " 'PRAGMA user_version=2'").c_str()), 0);
  auto before = std::filesystem::file_size(hx.data() / "kelm.sqlite3");
  auto h = app::start(hx.data(), hx.options());
  auto s = wait_ready(h);
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.notice, std::string(kelm::error::sentence(KelmError::SettingsStorage)));
  // An unchanged file size shows the refused store was not written.
  EXPECT_EQ(std::filesystem::file_size(hx.data() / "kelm.sqlite3"), before);
  run(h.stop());
}

TEST_F(Runtime, SettingsSharingAndDevicesSurviveARestart) {
  auto peer = kelm::security::identity::generate("Laptop");
  auto blocked = kelm::security::identity::generate("Old phone");
  ASSERT_TRUE(peer.ok() && blocked.ok());
  {
    std::filesystem::create_directories(hx.data());
    auto db = kelm::database::Database::open(hx.data() / "kelm.sqlite3");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->trust(peer->device_id, "Laptop", peer->public_key).ok());
    ASSERT_TRUE(db->set_endpoint(peer->device_id, {{10, 77, 0, 20}, 38421}).ok());
    ASSERT_TRUE(db->trust(blocked->device_id, "Old phone", blocked->public_key).ok());
  }
  {
    auto h = app::start(hx.data(), hx.options());
    auto s = wait_ready(h);
    ASSERT_EQ(s.phase, "ready");
    ASSERT_EQ(s.devices.size(), 2u);
    // Laptop comes first because "Laptop" sorts before "Old phone" byte by byte.
    EXPECT_EQ(s.devices[0].name, "Laptop");
    // Offline with its saved address, so the one-second tick may already be dialling it.
    EXPECT_TRUE(s.devices[0].state == DeviceState::Offline || s.devices[0].state == DeviceState::Connecting)
        << s.serialize();
    EXPECT_TRUE(s.devices[0].trusted);
    // Blocking a trusted device succeeds, and the device stays trusted while shown as Blocked.
    EXPECT_EQ(act(h, Action::Block{blocked->device_id}), Status());
    EXPECT_EQ(act(h, Action::Sync{true}), Status());
    kelm::database::Settings st;
    st.keep_in_tray = false;
    st.reconnect = false;
    EXPECT_EQ(act(h, Action::Settings{st}), Status());
    auto after = h.snapshot();
    EXPECT_EQ(device(after, blocked->device_id)->state, DeviceState::Blocked);
    EXPECT_TRUE(device(after, blocked->device_id)->trusted);
    run(h.stop());
  }
  // The second run must show everything the first run stored: sharing on, both changed settings,
  // and the block.
  auto h = app::start(hx.data(), hx.options());
  auto s = wait_ready(h);
  ASSERT_EQ(s.phase, "ready");
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.settings.keep_in_tray);
  EXPECT_FALSE(s.settings.reconnect);
  EXPECT_EQ(device(s, blocked->device_id)->state, DeviceState::Blocked);
  // With reconnect now off, exactly Offline is expected here, where the first run also allowed
  // Connecting.
  EXPECT_EQ(device(s, peer->device_id)->state, DeviceState::Offline);
  EXPECT_EQ(s.local_name, "Studio");
  // Both runs share hx.keychain, so a single entry means the second start reused the stored
  // identity.
  EXPECT_EQ(hx.keychain->size(), 1u) << "the identity is made once";
  run(h.stop());
}

TEST_F(Runtime, RefusedActionsAnswerTheirCodeAndShowItsSentence) {
  auto h = app::start(hx.data(), hx.options());
  ASSERT_EQ(wait_ready(h).phase, "ready");
  // A well-formed id, so the found device is shown as Discovered and can serve as a stranger that
  // has never paired.
  hx.found("bm_" + std::string(64, 'a'), "Phone");
  wait_for(h, [](const app::Snapshot& s) { return s.devices.size() == 1; });
  const std::string stranger = "bm_" + std::string(64, 'a');
  struct Case {
    const char* what;
    Action action;
    KelmError code;
  } cases[] = {
      {"connect to an unknown device", {Action::Connect{"nobody"}}, KelmError::InvalidState},
      {"connect with the empty id", {Action::Connect{""}}, KelmError::InvalidState},
      {"approve an unknown device", {Action::Approve{"nobody", "g", "123456"}}, KelmError::InvalidState},
      {"approve without a session", {Action::Approve{stranger, "g", "123456"}}, KelmError::InvalidState},
      {"deny without a generation", {Action::Deny{stranger, "g"}}, KelmError::InvalidState},
      {"disconnect an unknown device", {Action::Disconnect{"nobody"}}, KelmError::InvalidState},
      {"forget an unknown device", {Action::Forget{"nobody"}}, KelmError::InvalidState},
      {"block a device never paired", {Action::Block{stranger}}, KelmError::InvalidState},
      {"a public address", {Action::ConnectAddress{"203.0.113.5"}}, KelmError::InvalidAddress},
      {"port zero", {Action::ConnectAddress{"10.77.0.5:0"}}, KelmError::InvalidAddress},
      {"this device's own address", {Action::ConnectAddress{"10.77.0.1"}}, KelmError::InvalidAddress},
      {"another subnet", {Action::ConnectAddress{"10.78.0.5"}}, KelmError::InvalidAddress},
      {"a host name", {Action::ConnectAddress{"laptop.local"}}, KelmError::InvalidAddress},
  };
  // run() waits for each action's Status. The following wait needs the notice to carry that code's
  // sentence.
  for (auto& c : cases) {
    EXPECT_EQ(run(h.action(c.action)), Status(c.code)) << c.what;
    // The answer is sent before the snapshot is published.
    wait_for(h, [&](const app::Snapshot& s) { return s.notice == std::string(kelm::error::sentence(c.code)); });
  }
  EXPECT_EQ(act(h, Action::RefreshDiscovery{}), Status());
  // RefreshDiscovery succeeds, and after it the notice must be null.
  wait_for(h, [](const app::Snapshot& s) { return !s.notice; });  // every action clears the notice first
  EXPECT_EQ(device(h.snapshot(), stranger)->state, DeviceState::Discovered) << "refusals change nothing";
  run(h.stop());
}

TEST_F(Runtime, TypedAddressConnectsOrReportsTheFailure) {
  auto h = app::start(hx.data(), hx.options());
  ASSERT_EQ(wait_ready(h).phase, "ready");
  // 10.77.0.9 is this namespace's own second address: the runtime reaches its
  // own listener, and both ends get a session.
  EXPECT_EQ(act(h, Action::ConnectAddress{"  10.77.0.9  "}), Status());
  wait_for(h, [&](const app::Snapshot&) {
    std::lock_guard lock(hx.m);
    return hx.session_tokens.size() == 2;
  });
  // Nothing routes to 10.77.0.10 in this namespace.
  EXPECT_EQ(act(h, Action::ConnectAddress{"10.77.0.10"}), Status(KelmError::ConnectionInterrupted));
  run(h.stop());
  std::lock_guard lock(hx.m);
  // Both the dialled session and the accepted one recorded above have to be cancelled by stop.
  for (auto& t : hx.session_tokens) EXPECT_TRUE(t.is_cancelled()) << "stopping ends every session";
}

TEST_F(Runtime, DiscoveredStrangersTurnOfflineThenVanish) {
  auto h = app::start(hx.data(), hx.options());
  ASSERT_EQ(wait_ready(h).phase, "ready");
  const std::string id = "bm_" + std::string(64, 'b');
  hx.found(id, "Tablet");
  auto s = wait_for(h, [&](const app::Snapshot& s) { return device(s, id) != nullptr; });
  EXPECT_EQ(device(s, id)->state, DeviceState::Discovered);
  auto rev = s.revision;
  // A repeated identical sighting must leave the revision unchanged, which is checked 30 ms later.
  hx.found(id, "Tablet");  // the same sighting again changes nothing visible
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(h.snapshot().revision, rev);
  // A stranger that is no longer seen turns Offline first and is removed later; the removal gets
  // up to 10 s.
  wait_for(h, [&](const app::Snapshot& s) { return device(s, id) && device(s, id)->state == DeviceState::Offline; });
  wait_for(
      h, [&](const app::Snapshot& s) { return device(s, id) == nullptr; }, 10s);
  run(h.stop());
}

TEST_F(Runtime, ForgettingAnExpiredStrangerLeavesItsDialRunning) {
  auto h = app::start(hx.data(), hx.options());
  ASSERT_EQ(wait_ready(h).phase, "ready");
  const std::string id = "bm_" + std::string(64, 'c');
  hx.found(id, "Desk");  // at 10.77.0.9:38421, which is this runtime's own listener
  wait_for(h, [&](const app::Snapshot& s) { return device(s, id) != nullptr; });
  // Connect to a discovered stranger succeeds because its sighting carries an endpoint.
  EXPECT_EQ(act(h, Action::Connect{id}), Status());
  // The dial reaches the listener; the dialled session never pairs, so the
  // device stays "connecting" until it has been unseen for too long.
  wait_for(h, [&](const app::Snapshot&) {
    std::lock_guard lock(hx.m);
    return hx.session_tokens.size() == 2;
  });
  wait_for(
      h, [&](const app::Snapshot& s) { return device(s, id) == nullptr; }, 10s);
  // Only the record is dropped: neither side of the dialled connection is
  // cancelled with it.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(hx.m);
    for (auto& t : hx.session_tokens) EXPECT_FALSE(t.is_cancelled()) << "a session ended with the stranger's record";
  }
  run(h.stop());
  std::lock_guard lock(hx.m);
  for (auto& t : hx.session_tokens) EXPECT_TRUE(t.is_cancelled()) << "stopping ends every session";
}

TEST_F(Runtime, NetworkChangeAndLimitedDiscovery) {
  auto h = app::start(hx.data(), hx.options());
  ASSERT_EQ(wait_ready(h).phase, "ready");
  const std::string id = "bm_" + std::string(64, 'd');
  hx.found(id, "Phone");
  wait_for(h, [&](const app::Snapshot& s) { return device(s, id) != nullptr; });
  {
    std::lock_guard lock(hx.m);
    // Events go into the discovery channel the harness shares with the runtime, under hx.m.
    hx.discovery_tx->try_send({kelm::discovery::DiscoveryEvent::Limited{}});
  }
  wait_for(h, [](const app::Snapshot& s) {
    return s.notice ==
           "Nearby discovery is limited. Use the same private Wi-Fi or Ethernet network and allow Tandemquill "
           "local-network access.";
  });
  {
    std::lock_guard lock(hx.m);
    hx.discovery_tx->try_send({kelm::discovery::DiscoveryEvent::NetworkChanged{}});
  }
  // NetworkChanged turns the found device Offline and clears its endpoint, so the Connect that
  // follows has nothing to dial.
  wait_for(h, [&](const app::Snapshot& s) { return device(s, id)->state == DeviceState::Offline; });
  EXPECT_EQ(act(h, Action::Connect{id}), Status(KelmError::InvalidState)) << "its endpoint was cleared";
  EXPECT_EQ(act(h, Action::RefreshDiscovery{}), Status());
  // try_take returns true only if the runtime posted a wake-up to discovery.
  EXPECT_TRUE(hx.refresh->try_take()) << "refresh wakes discovery";
  run(h.stop());
}

TEST_F(Runtime, LaunchAtLoginFollowsTheSettingAndOnlyWhenItChanges) {
  kelm::test::TempDir home;
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  // HOME points at a temporary folder and XDG_CONFIG_HOME is unset, so the launch-at-login entry
  // can only land under home/.config/autostart.
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  auto entry = home / ".config/autostart/com.brackenmoor.kelm.desktop";
  auto h = app::start(hx.data(), hx.options());
  ASSERT_EQ(wait_ready(h).phase, "ready");
  kelm::database::Settings st;
  st.keep_in_tray = false;
  EXPECT_EQ(act(h, Action::Settings{st}), Status());
  EXPECT_FALSE(std::filesystem::exists(home / ".config")) << "keep_in_tray alone never touches launch at login";
  st.start_with_windows = true;
  EXPECT_EQ(act(h, Action::Settings{st}), Status());
  EXPECT_TRUE(std::filesystem::exists(entry));
  // A failing launch-agent folder refuses the settings: nothing is stored.
  st.start_with_windows = false;
  std::filesystem::remove(entry);
  // A folder in place of the entry makes the update fail. The settings action is then refused as a
  // whole, and the stored value stays true.
  std::filesystem::create_directories(entry);  // a folder where the entry should be
  EXPECT_EQ(act(h, Action::Settings{st}), Status(KelmError::PermissionDenied));
  EXPECT_TRUE(h.snapshot().settings.start_with_windows);
  run(h.stop());
  setenv("HOME", old_home.c_str(), 1);
}

TEST_F(Runtime, ActionsSentBeforeStartUpWaitAndAreAnswered) {
  auto h = app::start(hx.data(), hx.options());
  // Sent straight after start, the action may be queued before the loop runs, and it is still
  // answered.
  auto status = run(h.action(Action{Action::Sync{true}}));  // may be queued before the loop runs
  EXPECT_EQ(status, Status());
  // The answer comes before the snapshot that shows it.
  EXPECT_TRUE(wait_for(h, [](const app::Snapshot& s) { return s.enabled; }).enabled);
  run(h.stop());
}

// With nothing injected the whole device runs: the machine's pasteboard, the
// real session task (it answers a WebSocket upgrade) and real discovery (it
// holds the UDP discovery port).
TEST_F(Runtime, DefaultOptionsStartTheWholeDevice) {
  auto h = app::start(hx.data());
  auto s = wait_ready(h);
  ASSERT_EQ(s.phase, "ready") << s.serialize();

  int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto from = kelm::test::sockaddr_v4("10.77.0.9", 0);
  auto to = kelm::test::sockaddr_v4("10.77.0.1", 38421);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string upgrade =
      "GET /control HTTP/1.1\r\nHost: 10.77.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(peer, upgrade.data(), upgrade.size(), 0), static_cast<ssize_t>(upgrade.size()));
  // A 5 s receive timeout makes a silent server fail the test instead of hanging it.
  timeval limit{5, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char answer[64] = {};
  // Reads at most 63 bytes, which leaves the zeroed last byte as the terminator for the
  // std::string below.
  ssize_t got = ::recv(peer, answer, sizeof answer - 1, 0);
  EXPECT_GT(got, 0) << "the connection was closed unanswered";
  EXPECT_TRUE(std::string(answer).starts_with("HTTP/1.1 101")) << answer;
  ::close(peer);

  // While discovery holds UDP port 38420, binding it here fails. The loop makes up to 200 tries,
  // 10 ms apart.
  bool port_held = false;
  for (int i = 0; i < 200 && !port_held; ++i) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto any = kelm::test::sockaddr_v4("0.0.0.0", 38420);
    port_held = ::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0;
    ::close(udp);
    if (!port_held) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(port_held) << "UDP discovery never bound its port";

  run(h.stop());
  EXPECT_TRUE(h.stopped());
}

// A task that throws is gone like any other, and the log says what it threw.
TEST_F(Runtime, AFailedTaskIsLoggedWithWhatItThrew) {
  kelm::platform::log::Capture logs;
  auto o = hx.options();
  // The task throws before it first suspends. co_return is only there to make the lambda a
  // coroutine.
  o.sessions = [](boost::asio::ip::tcp::socket, kelm::network::session::SessionContext, std::optional<std::string>,
                  bool) -> async::Task<void> {
    throw std::runtime_error("session exploded");
    co_return;
  };
  auto h = app::start(hx.data(), std::move(o));
  ASSERT_EQ(wait_ready(h).phase, "ready");
  // The dial itself succeeds, so the action answers Ok; the failure appears only when the session
  // task runs.
  ASSERT_EQ(act(h, Action::ConnectAddress{"10.77.0.9"}), Status());
  bool logged = false;
  // Polls the captured log for up to about 5 s for a "failure" field that holds what() of the
  // exception.
  for (int i = 0; i < 500 && !logged; ++i) {
    for (auto& r : logs.records())
      if (r.message == "Runtime task failed")
        for (auto& f : r.fields)
          if (f.name == "failure" && f.value == "session exploded") logged = true;
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
  run(h.stop());
}

// The staging cache keeps what may still be pasted: at start-up and then
// every hour, only staging folders older than a day that the pasteboard does
// not point into are removed.
TEST_F(Runtime, StagingCacheIsCleanedAtStartAndHourlyKeepingWhatThePasteboardHolds) {
  // Scales the timing down and sets the hourly period to 300 ms, so the hourly cleanup runs well
  // within the 5 s wait below.
  auto t = async::Timing{}.scaled_down(20);
  t.hourly = 300ms;
  async::set_timing(t);
  namespace fs = std::filesystem;
  const fs::path cache = hx.data() / "paste-cache";
  struct Entry {
    std::string name;
    bool old;
    bool on_board;
    bool kept;
  };
  // One set of folders for each cleanup, told apart by the first digit.
  auto entries = [](char set) -> std::vector<Entry> {
    std::string uuid = "b9d6a52-3c1e-4f7a-9d2b-6e8f0a1b2c3";
    return {
        {set + uuid + "a.ready", true, false, false},
        {set + uuid + "b.partial", true, false, false},
        {set + uuid + "c.ready", false, false, true},                // less than a day old
        {set + uuid + "d.ready", true, true, true},                  // the pasteboard points into it
        {std::string("notes") + set + ".ready", true, false, true},  // not a staging folder
    };
  };
  // Makes the set and puts its pasted file on the pasteboard.
  auto make = [&](char set) {
    for (const auto& e : entries(set)) {
      fs::path dir = cache / e.name;
      fs::create_directories(dir / "inner");
      std::ofstream(dir / "inner" / "file.txt") << "staged";
      // copy_files replaces the pasteboard's content. After make('2') the pasteboard points into
      // set 2's 'd' folder and no longer into set 1's.
      if (e.on_board) hx.board->copy_files({(dir / "inner" / "file.txt").string()});
      // Both folders are backdated by 48 h after the file is written, because writing it would
      // have refreshed their times.
      if (e.old)
        for (const auto& p : {dir / "inner", dir}) fs::last_write_time(p, fs::file_time_type::clock::now() - 48h);
    }
  };
  auto check = [&](char set, const char* when) {
    for (const auto& e : entries(set)) EXPECT_EQ(fs::exists(cache / e.name), e.kept) << when << ": " << e.name;
  };

  make('1');
  auto h = app::start(hx.data(), hx.options());
  ASSERT_EQ(wait_ready(h).phase, "ready");
  check('1', "at start-up");

  make('2');
  // Stays true while any of the three folders expected to go still exists, so the loop ends as
  // soon as an hourly pass has removed them all, or at 5 s.
  auto removable = [&] {
    return fs::exists(cache / entries('2')[0].name) || fs::exists(cache / entries('2')[1].name) ||
           fs::exists(cache / entries('1')[3].name);
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (removable() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  check('2', "hourly");
  // Set 1's 'd' folder was old but kept at start-up because the pasteboard held it. Once set 2
  // took the pasteboard, an hourly pass removes it.
  EXPECT_FALSE(fs::exists(cache / entries('1')[3].name))
      << "once the pasteboard moved on, an old folder it held goes too";
  run(h.stop());
}
