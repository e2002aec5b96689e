// The runtime's handling of what sessions report, played by fake sessions
// that push events into the runtime's session channel and read the control
// messages it sends back.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "application/runtime.hpp"
#include "database/database.hpp"
#include "network/protocol/recent_ids.hpp"
#include "network/session/events.hpp"
#include "platform/async/timing.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/log/log.hpp"
#include "platform/pasteboard/memory.hpp"
#include "platform/system/uuid.hpp"
#include "security/identity/identity.hpp"
#include "support/fake_lan.hpp"
#include "support/private_network.hpp"
#include "support/run.hpp"
#include "support/runtime_harness.hpp"
#include "support/temp_dir.hpp"

namespace app = kelm::application;
namespace async = kelm::platform::async;
namespace ifs = kelm::discovery::interfaces;
namespace session = kelm::network::session;
using kelm::application::Action;
using kelm::devices::DeviceState;
using kelm::error::Status;
using kelm::network::protocol::Body;
using kelm::test::device;
using kelm::test::run;
using session::Control;
using session::SessionEvent;
using namespace std::chrono_literals;

namespace {

constexpr const char* kFellBehind = "A connection fell behind. Copy the text again after it reconnects.";
constexpr const char* kNotSaved = "Connected, but the device address could not be saved for automatic reconnect.";
constexpr const char* kPairingEnded =
    "Pairing ended before both devices approved. Connect again, compare the new code, and choose Allow on both "
    "devices.";

// One session as the runtime sees it: its control channel and token.
struct FakeSession {
  std::string generation;
  async::Receiver<Control> control_rx;
  async::Sender<Control> control_tx;
  async::CancellationToken token;

  static FakeSession make(std::string generation, std::size_t capacity = 32) {
    auto [tx, rx] = async::channel<Control>(capacity);
    return {std::move(generation), std::move(rx), std::move(tx), {}};
  }
};

std::optional<Control> next_control(FakeSession& s, std::chrono::milliseconds limit = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto c = s.control_rx.try_receive()) return c;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

// The body of a `Control::Send`, or nothing for any other message.
std::optional<Body> sent_body(const std::optional<Control>& c) {
  if (!c) return std::nullopt;
  auto* s = std::get_if<Control::Send>(&c->value);
  if (!s) return std::nullopt;
  return s->body;
}

class Sessions : public kelm::test::RuntimeTest, protected kelm::test::RuntimeHarness {
 protected:
  void TearDown() override {
    if (handle) run(handle->stop());
    RuntimeTest::TearDown();
  }

  // Starts the runtime and gets hold of its session channel through one
  // real connection to itself, whose fake sessions only wait.
  void start() {
    app::StartOptions o = base_options();
    o.sessions = [this](boost::asio::ip::tcp::socket, session::SessionContext ctx, std::optional<std::string>,
                        bool) -> async::Task<void> {
      {
        std::lock_guard lock(m);
        if (!events) events = ctx.events;
      }
      co_await ctx.token.cancelled();
    };
    handle.emplace(app::start(data(), std::move(o)));
    ASSERT_EQ(wait([](const app::Snapshot& s) { return s.phase != "starting"; }).phase, "ready");
    // Closed devices would be dialled again at once on the scaled clock.
    kelm::database::Settings quiet;
    quiet.reconnect = false;
    ASSERT_EQ(act(Action::Settings{quiet}), Status());
    ASSERT_EQ(act(Action::ConnectAddress{"10.77.0.9"}), Status());
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(m);
        if (events) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "no session started";
  }

  void push(SessionEvent e) {
    std::lock_guard lock(m);
    ASSERT_EQ(events->try_send(e), async::SendResult::Sent);
  }

  void pairing(const std::string& id, const std::string& name, FakeSession& s, bool trusted, bool outbound = false,
               std::uint16_t port = 50123) {
    push({SessionEvent::Pairing{
        id, name, "123456", s.generation, {{10, 77, 0, 9}, port}, s.control_tx, s.token, trusted, outbound}});
  }

  // Pairs and approves a device, waiting until it shows "connected".
  void connect(const std::string& id, FakeSession& s, bool trusted = true) {
    pairing(id, "Laptop", s, trusted);
    push({SessionEvent::Approved{id, s.generation}});
    wait([&](const app::Snapshot& snap) {
      auto* d = device(snap, id);
      return d && d->state == DeviceState::Connected;
    });
  }

  template <class A>
  Status act(A a) {
    return kelm::test::act(*handle, std::move(a));
  }

  app::Snapshot wait(const std::function<bool(const app::Snapshot&)>& pred, std::chrono::milliseconds limit = 5000ms) {
    return kelm::test::wait_for(*handle, pred, limit, 2ms);
  }

  // Events are handled in order: once this text is applied, everything
  // pushed before it has been handled too.
  // Returns once the runtime has handled and published everything pushed
  // before it, the barrier's own text included. A text's acknowledgement
  // leaves before the loop publishes, so the same text is sent once more:
  // only acknowledged this time, and only after that publication.
  void barrier(const std::string& id, FakeSession& s) {
    static int n = 0;
    std::string text = "barrier " + std::to_string(++n);
    const SessionEvent::ClipboardText event{id, s.generation, kelm::platform::system::new_uuid(), text};
    push({event});
    for (int i = 0; i < 2000 && board->contents().text != text; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(board->contents().text, text);
    auto ack = sent_body(next_control(s));
    ASSERT_TRUE(ack && std::holds_alternative<Body::Ack>(ack->value));
    push({event});
    ack = sent_body(next_control(s));
    ASSERT_TRUE(ack && std::holds_alternative<Body::Ack>(ack->value));
  }

  std::optional<async::Sender<SessionEvent>> events;
  std::optional<app::Handle> handle;
};

}  // namespace

TEST_F(Sessions, PairedDeviceExchangesTextsWithAcknowledgementsAndCounts) {
  auto laptop = kelm::security::identity::generate("Laptop");
  ASSERT_TRUE(laptop.ok());
  const std::string id = laptop->device_id;
  {
    std::filesystem::create_directories(data());
    auto db = kelm::database::Database::open(data() / "kelm.sqlite3");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->trust(id, "Laptop", laptop->public_key).ok());
  }
  kelm::platform::log::Capture logs;
  start();
  ASSERT_EQ(act(Action::Sync{true}), Status());
  auto s = FakeSession::make("gen-1");
  pairing(id, "Laptop", s, true);
  auto snap = wait([&](const app::Snapshot& v) { return device(v, id)->state == DeviceState::Pairing; });
  auto* d = device(snap, id);
  EXPECT_EQ(d->pairing_code, "123456");
  EXPECT_EQ(d->generation, "gen-1");
  EXPECT_TRUE(d->approved) << "a trusted device is approved by its session on this side";
  push({SessionEvent::Approved{id, "gen-1"}});
  snap = wait([&](const app::Snapshot& v) { return device(v, id)->state == DeviceState::Connected; });
  EXPECT_FALSE(device(snap, id)->pairing_code);
  EXPECT_FALSE(snap.notice) << snap.serialize();

  // A local copy goes out once, with its hash, and counts when acknowledged.
  board->copy_text("hello from the studio");
  auto out = sent_body(next_control(s));
  ASSERT_TRUE(out) << "the copied text was not sent";
  auto* clip = std::get_if<Body::Clipboard>(&out->value);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->content, "hello from the studio");
  EXPECT_EQ(clip->hash, kelm::network::protocol::content_hash("hello from the studio"));
  push({SessionEvent::ClipboardAck{id, "gen-0", clip->event_id}});  // an older session: ignored
  push({SessionEvent::ClipboardAck{id, "gen-1", clip->event_id}});
  push({SessionEvent::ClipboardAck{id, "gen-1", clip->event_id}});  // no longer pending
  barrier(id, s);
  EXPECT_EQ(handle->snapshot().sent, 1u);

  // A remote text is applied, counted and acknowledged; the same id again is
  // only acknowledged.
  auto before = board->writes();
  push({SessionEvent::ClipboardText{id, "gen-1", "4b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f", "from the laptop"}});
  auto ack = sent_body(next_control(s));
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, Body{Body::Ack{"4b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f"}});
  EXPECT_EQ(board->contents().text, "from the laptop");
  push({SessionEvent::ClipboardText{id, "gen-1", "4b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f", "from the laptop"}});
  ack = sent_body(next_control(s));
  ASSERT_TRUE(ack) << "a repeated text is acknowledged again";
  EXPECT_EQ(*ack, Body{Body::Ack{"4b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f"}});
  EXPECT_EQ(board->writes(), before + 1) << "but written only once";
  // The applied text is not echoed back as a local copy.
  EXPECT_FALSE(next_control(s, 200ms));

  // A text from an older session is not written; a completion of a transfer
  // that was never sent is not counted.
  push({SessionEvent::ClipboardText{id, "gen-0", "5b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f", "stale"}});
  push({SessionEvent::File{id, "gen-1", {Body::FileComplete{"t-1"}}}});
  barrier(id, s);
  snap = handle->snapshot();
  EXPECT_EQ(snap.received, 3u) << "the text and the two barriers";
  EXPECT_EQ(snap.sent, 1u);

  // Switching sharing off ends every session.
  ASSERT_EQ(act(Action::Sync{false}), Status());
  wait([&](const app::Snapshot& v) { return device(v, id)->state == DeviceState::Offline; });
  EXPECT_TRUE(s.token.is_cancelled()) << "switching sharing off ends the session";

  std::set<std::string> seen;
  for (auto& r : logs.records())
    if (r.target == "brackenmoor_kelm::application") seen.insert(r.message);
  for (auto* line : {"Peer is waiting for code comparison", "Peer connected after approval",
                     "Local clipboard text detected", "Clipboard text queued for connected peer",
                     "Peer acknowledged clipboard text", "Remote clipboard text applied"})
    EXPECT_TRUE(seen.contains(line)) << line;

  run(handle->stop());
  handle.reset();
  auto db = kelm::database::Database::open(data() / "kelm.sqlite3");
  ASSERT_TRUE(db.ok());
  auto trusted = db->trusted();
  ASSERT_TRUE(trusted.ok() && trusted->size() == 1u);
  ASSERT_TRUE((*trusted)[0].address);
  EXPECT_EQ((*trusted)[0].address->to_string(), "10.77.0.9:38421")
      << "a device that dialled us is reconnected on the listening port";
}

TEST_F(Sessions, RemoteTextWaitsForSharingAndIsTriedAgainAfterABusyClipboard) {
  start();
  auto s = FakeSession::make("gen-1");
  const std::string id = "bm_" + std::string(64, 'a');
  connect(id, s, false);
  EXPECT_EQ(handle->snapshot().notice, std::string(kNotSaved)) << "an untrusted device's address is not stored";
  push({SessionEvent::ClipboardText{id, "gen-1", "4b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f", "quiet"}});
  EXPECT_FALSE(next_control(s, 300ms));
  EXPECT_FALSE(board->contents().text);
  EXPECT_EQ(handle->snapshot().received, 0u) << "sharing is off: neither written nor acknowledged";

  // A pasteboard that refuses the write: the notice and no acknowledgement.
  // Neither the runtime nor the clipboard thread takes the id of a text that
  // was not written, so a repeat is tried again and now lands.
  ASSERT_EQ(act(Action::Sync{true}), Status());
  const std::string busy = "The system clipboard is busy. Ask the other device to copy again.";
  board->set_fail_writes(true);
  push({SessionEvent::ClipboardText{id, "gen-1", "4b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f", "busy"}});
  wait([&](const app::Snapshot& v) { return v.notice == busy; });
  EXPECT_FALSE(next_control(s, 200ms));
  board->set_fail_writes(false);
  ASSERT_EQ(act(Action::RefreshDiscovery{}), Status());  // clears the notice
  push({SessionEvent::ClipboardText{id, "gen-1", "4b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f", "busy"}});
  auto retried = sent_body(next_control(s));
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, Body{Body::Ack{"4b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f"}});
  EXPECT_EQ(board->contents().text, "busy");
  EXPECT_EQ(wait([](const app::Snapshot& v) { return v.received == 1; }).notice, std::nullopt);
  push({SessionEvent::ClipboardText{id, "gen-1", "7b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f", "free again"}});
  auto ack = sent_body(next_control(s));
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, Body{Body::Ack{"7b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f"}});
  EXPECT_EQ(board->contents().text, "free again");
  EXPECT_EQ(wait([](const app::Snapshot& v) { return v.received == 2; }).received, 2u);
}

TEST_F(Sessions, DeviceThatFallsBehindIsDisconnectedAndTheOthersStillReceive) {
  start();
  ASSERT_EQ(act(Action::Sync{true}), Status());
  const std::string slow = "bm_" + std::string(64, '1');
  const std::string quick = "bm_" + std::string(64, '2');
  auto full = FakeSession::make("gen-slow", 1);
  auto fine = FakeSession::make("gen-quick");
  connect(slow, full);
  connect(quick, fine);
  full.control_tx.try_send(Control{Control::Deny{}});  // fills its one place

  board->copy_text("first");
  auto out = sent_body(next_control(fine));
  ASSERT_TRUE(out && std::holds_alternative<Body::Clipboard>(out->value));
  auto snap = wait([&](const app::Snapshot& v) { return device(v, slow)->state == DeviceState::Offline; });
  EXPECT_EQ(snap.notice, std::string(kFellBehind));
  EXPECT_TRUE(full.token.is_cancelled());
  EXPECT_EQ(device(snap, quick)->state, DeviceState::Connected);

  // 256 unacknowledged texts are the most a device may hold: one more
  // disconnects it. Each copy is taken off its control channel so that only
  // the pending count can be the reason.
  for (int i = 1; i < 256; ++i) {
    std::string text = "copy " + std::to_string(i);
    board->copy_text(text);
    auto body = sent_body(next_control(fine));
    ASSERT_TRUE(body) << "copy " << i << " was not sent";
    ASSERT_EQ(std::get<Body::Clipboard>(body->value).content, text);
  }
  auto held = handle->snapshot();
  EXPECT_EQ(device(held, quick)->state, DeviceState::Connected) << "256 pending are still fine";
  board->copy_text("one too many");
  snap = wait([&](const app::Snapshot& v) { return device(v, quick)->state == DeviceState::Offline; });
  EXPECT_EQ(snap.notice, std::string(kFellBehind));
  EXPECT_FALSE(next_control(fine, 100ms)) << "the text is not queued for a device that is dropped";
  EXPECT_TRUE(fine.token.is_cancelled());
}

TEST_F(Sessions, CrossedAttemptsKeepTheOneDialledByTheDeviceWhoseIdSortsFirst) {
  start();
  // Device ids are "bm_" and hexadecimal digits: all zeros sorts before this
  // device's own id, and "bm_g" after any of them.
  struct Case {
    const char* what;
    std::string peer;
    bool existing_outbound;
    bool keep_existing;
  } cases[] = {
      {"peer first, we dialled", "bm_" + std::string(64, '0'), true, false},
      {"peer first, it dialled", "bm_" + std::string(64, '0'), false, true},
      {"we first, we dialled", "bm_g", true, true},
      {"we first, it dialled", "bm_g", false, false},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string peer = c.peer + std::to_string(n++);
    auto first = FakeSession::make("first-" + peer);
    auto second = FakeSession::make("second-" + peer);
    pairing(peer, "Desk", first, false, c.existing_outbound);
    pairing(peer, "Desk", second, false, !c.existing_outbound);
    auto keep = c.keep_existing ? &first : &second;
    auto drop = c.keep_existing ? &second : &first;
    wait([&](const app::Snapshot& v) {
      auto* d = device(v, peer);
      return d && d->generation == keep->generation && drop->token.is_cancelled();
    });
    EXPECT_FALSE(keep->token.is_cancelled()) << c.what;
    EXPECT_TRUE(drop->token.is_cancelled()) << c.what;
  }

  // A connected device refuses any further session.
  const std::string peer = "bm_" + std::string(64, 'e');
  auto live = FakeSession::make("live");
  connect(peer, live);
  auto late = FakeSession::make("late");
  pairing(peer, "Desk", late, false, true);
  wait([&](const app::Snapshot&) { return late.token.is_cancelled(); });
  auto now = handle->snapshot();
  auto* d = device(now, peer);
  EXPECT_EQ(d->generation, "live");
  EXPECT_EQ(d->state, DeviceState::Connected);
  EXPECT_FALSE(live.token.is_cancelled());
}

TEST_F(Sessions, PairingThatEndsShowsTheNoticeUnlessTheUserDenied) {
  start();
  const std::string id = "bm_" + std::string(64, 'c');
  auto s = FakeSession::make("gen-1");
  pairing(id, "Tablet", s, false);
  wait([&](const app::Snapshot& v) { return device(v, id) && device(v, id)->state == DeviceState::Pairing; });
  push({SessionEvent::Ended{"gen-1"}});
  auto snap = wait([&](const app::Snapshot& v) { return device(v, id)->state == DeviceState::Offline; });
  EXPECT_EQ(snap.notice, std::string(kPairingEnded));
  EXPECT_FALSE(device(snap, id)->generation);
  EXPECT_FALSE(device(snap, id)->pairing_code);

  // A denied pairing ends quietly, and the device's later sessions are refused.
  auto again = FakeSession::make("gen-2");
  pairing(id, "Tablet", again, false);
  snap = wait([&](const app::Snapshot& v) { return device(v, id)->state == DeviceState::Pairing; });
  EXPECT_FALSE(snap.notice) << "an accepted pairing clears the notice";
  ASSERT_EQ(act(Action::Deny{id, "gen-2"}), Status());
  auto deny = next_control(again);
  ASSERT_TRUE(deny && std::holds_alternative<Control::Deny>(deny->value));
  push({SessionEvent::Ended{"gen-2"}});
  snap = wait([&](const app::Snapshot& v) { return device(v, id)->state == DeviceState::Offline; });
  EXPECT_FALSE(snap.notice);
  auto third = FakeSession::make("gen-3");
  pairing(id, "Tablet", third, false);
  wait([&](const app::Snapshot&) { return third.token.is_cancelled(); });
  auto last = handle->snapshot();
  EXPECT_EQ(device(last, id)->state, DeviceState::Offline);
}

// A text within the copy limit whose message would outgrow what a session
// may send once escaped is skipped with a log line: the session stays and
// the next text goes out.
TEST_F(Sessions, TextTooLargeOnceEscapedIsSkippedAndTheSessionStays) {
  kelm::platform::log::Capture logs;
  start();
  ASSERT_EQ(act(Action::Sync{true}), Status());
  const std::string id = "bm_" + std::string(64, '3');
  auto s = FakeSession::make("gen-big");
  connect(id, s);
  const auto notice = handle->snapshot().notice;

  struct Case {
    const char* what;
    std::string text;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"32768 plain bytes", std::string(32768, 'a'), true},
      {"32768 quotes", std::string(32768, '"'), false},
      {"control characters", std::string(16000, '\x01'), false},
      {"a short text after them", "short", true},
  };
  for (const auto& c : cases) {
    board->copy_text(c.text);
    auto body = sent_body(next_control(s, c.sent ? 3000ms : 500ms));
    if (c.sent) {
      ASSERT_TRUE(body) << c.what;
      EXPECT_EQ(std::get<Body::Clipboard>(body->value).content, c.text) << c.what;
    } else {
      EXPECT_FALSE(body) << c.what << " was queued";
    }
  }
  auto snap = handle->snapshot();
  EXPECT_EQ(device(snap, id)->state, DeviceState::Connected);
  EXPECT_EQ(snap.notice, notice) << "no user text for it";
  EXPECT_FALSE(s.token.is_cancelled());
  std::size_t skipped = 0;
  for (auto& r : logs.records())
    if (r.message == "Local clipboard text too large to send once escaped") ++skipped;
  EXPECT_EQ(skipped, 2u);
}

// The file road through the runtime: a copied selection is offered to each
// connected device once per selection, also to one approved later; a
// completion counts as sent; an incoming offer is accepted with its status,
// and a fetch that fails shows the failure and answers "file.error".
TEST_F(Sessions, CopiedFilesAreOfferedOnceAndAnOfferIsAccepted) {
  kelm::test::TempDir files;
  std::filesystem::create_directories(files / "folder/inner");
  std::ofstream(files / "folder/inner/a.txt") << "alpha";
  std::ofstream(files / "b.txt") << "beta";
  start();
  ASSERT_EQ(act(Action::Sync{true}), Status());
  const std::string first = "bm_" + std::string(64, '4');
  const std::string second = "bm_" + std::string(64, '5');
  auto s1 = FakeSession::make("gen-f1");
  connect(first, s1);

  board->copy_files({(files / "folder").string(), (files / "b.txt").string()});
  auto offered = sent_body(next_control(s1));
  ASSERT_TRUE(offered && std::holds_alternative<Body::FileOffer>(offered->value));
  const auto offer = std::get<Body::FileOffer>(offered->value);
  EXPECT_EQ(offer.file_count, 2u);
  EXPECT_EQ(offer.total_bytes, 9u);
  // A stale approval while the offer stands offers nothing again.
  push({SessionEvent::Approved{first, "gen-old"}});
  EXPECT_FALSE(next_control(s1, 300ms)) << "offered twice";

  // A device approved while the selection is current is offered it too.
  auto s2 = FakeSession::make("gen-f2");
  connect(second, s2);
  auto again = sent_body(next_control(s2));
  ASSERT_TRUE(again && std::holds_alternative<Body::FileOffer>(again->value));
  EXPECT_EQ(std::get<Body::FileOffer>(again->value).transfer_id, offer.transfer_id);

  push({SessionEvent::File{first, "gen-f1", {Body::FileComplete{offer.transfer_id}}}});
  EXPECT_EQ(wait([](const app::Snapshot& v) { return v.sent == 1; }).sent, 1u);
  push({SessionEvent::File{first, "gen-f1", {Body::FileComplete{offer.transfer_id}}}});  // settled already

  // An offer from the first device ends this device's own offers and is
  // accepted; nobody serves it at that port, so the fetch fails.
  const Body::FileOffer incoming{
      "8b3c1f9e-8a2d-4c6b-9e1f-0a2b3c4d5e6f", "c3d4e5f6-0000-4000-8000-000000000001", std::string(64, 'a'), 1, 1, 5};
  push({SessionEvent::File{first, "gen-f1", {incoming}}});
  auto accepted = sent_body(next_control(s1));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, Body{Body::FileAccept{incoming.transfer_id}});
  auto failed = sent_body(next_control(s1));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, Body{Body::FileError{incoming.transfer_id}});
  auto snap = wait([](const app::Snapshot& v) {
    return v.file_status == "Couldn't prepare the copied files for pasting. Copy them again to try again.";
  });
  EXPECT_EQ(snap.sent, 1u);
  EXPECT_EQ(snap.received, 0u);
  EXPECT_EQ(board->contents().files.size(), 2u) << "the pasteboard keeps the local copy";
  EXPECT_FALSE(next_control(s1, 200ms)) << "nothing more for the first device";
}

// When the last connected device goes, the file work of the moment goes
// with it, and so does what the status line says of it; while another
// device stays connected, the line stays for its time.
TEST_F(Sessions, FileStatusGoesWithTheLastConnection) {
  constexpr const char* kFailure = "Couldn't prepare the copied files for pasting. Copy them again to try again.";
  // Takes the file channel's connection (in its backlog) and never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4({10, 77, 0, 9}), 0});
  const std::uint16_t silent_port = silent.local_endpoint().port();
  start();
  ASSERT_EQ(act(Action::Sync{true}), Status());

  struct Case {
    const char* name;
    bool answered;     // the offering device's port refuses, so the fetch fails at once
    bool other_stays;  // a second device stays connected
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"failed fetch, last connection", true, false, std::nullopt},
      {"fetch under way, last connection", false, false, std::nullopt},
      {"fetch under way, another device stays", false, true, kFailure},
  };
  char digit = '6';
  int n = 0;
  for (const auto& c : cases) {
    const std::string first = "bm_" + std::string(64, digit++);
    const std::string second = "bm_" + std::string(64, digit++);
    auto s1 = FakeSession::make("gen-status-" + std::to_string(++n));
    auto s2 = FakeSession::make("gen-status-" + std::to_string(++n));
    connect(first, s1);
    if (c.other_stays) connect(second, s2);

    const Body::FileOffer offer{kelm::platform::system::new_uuid(),
                                kelm::platform::system::new_uuid(),
                                std::string(64, 'a'),
                                c.answered ? std::uint16_t(1) : silent_port,
                                1,
                                5};
    push({SessionEvent::File{first, s1.generation, {offer}}});
    auto accepted = sent_body(next_control(s1));
    ASSERT_TRUE(accepted) << c.name;
    ASSERT_EQ(*accepted, Body{Body::FileAccept{offer.transfer_id}}) << c.name;
    if (c.answered) {
      auto failed = sent_body(next_control(s1));
      ASSERT_TRUE(failed) << c.name;
      EXPECT_EQ(*failed, Body{Body::FileError{offer.transfer_id}}) << c.name;
      wait([&](const app::Snapshot& v) { return v.file_status == std::string(kFailure); });
    } else {
      wait([&](const app::Snapshot& v) { return v.file_status && v.file_status->starts_with("Receiving from "); });
    }

    push({SessionEvent::Ended{s1.generation}});
    auto snap = wait([&](const app::Snapshot& v) { return device(v, first)->state == DeviceState::Offline; });
    EXPECT_EQ(snap.file_status, c.after) << c.name;

    if (c.other_stays) {
      push({SessionEvent::Ended{s2.generation}});
      snap = wait([&](const app::Snapshot& v) { return device(v, second)->state == DeviceState::Offline; });
      EXPECT_FALSE(snap.file_status) << c.name << ": the last connection went";
    }
  }
}
