/*
 * Tests the peer session through its pairing, relay, keep-alive and end rules. start_both runs two
 * real sessions that are connected to each other. start_scripted runs one session against a Peer
 * that the test drives message by message. The runtime's side is played through each Device's
 * event channel and through the control sender carried in the Pairing event. ready_within and
 * code_of show when a session finished and with which error. All limits are scaled down tenfold by
 * a global environment. In the real-time child process every test here is skipped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "network/session/harness.hpp"
#include "platform/async/timing.hpp"
#include "platform/log/log.hpp"

namespace {

using namespace kelm::test;
using kelm::platform::async::SendResult;
using kelm::platform::async::timing;
using kelm::platform::log::Capture;
using kelm::platform::log::Level;

// Reads the same marker variable that the real-time test sets in its child process.
bool real_time_run() { return std::getenv("KELM_SESSION_REAL_TIME") != nullptr; }

// Every limit a tenth of its real length; the real-time smoke test runs in a
// child process of its own with the real values.
const auto* const kScaled = ::testing::AddGlobalTestEnvironment(new ScaledTiming(real_time_run() ? 1 : 10));

// Returns the category field of every "Peer session ended" log record, and checks that each such
// record is a warning from the session target. An empty result means that no session end was
// logged as a failure.
std::vector<std::string> ended_categories(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.message != "Peer session ended") continue;
    EXPECT_EQ(r.level, Level::Warning);
    EXPECT_EQ(r.target, "brackenmoor_kelm::network::session");
    for (const auto& f : r.fields)
      if (f.name == "category") out.push_back(f.value);
  }
  return out;
}

// The logged category holds the error's sentence, so expected categories are built from the same
// text.
std::string text_of(KelmError e) { return std::string(kelm::error::sentence(e)); }

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the child process the limits are real, so these tests would take ten times longer and
    // their timing checks would not match.
    if (real_time_run()) GTEST_SKIP() << "only the real-time smoke test runs with real timings";
  }
};

TEST_F(SessionTest, PairsOnlyAfterBothUsersApproveAndThenRelaysEveryMessageKind) {
  Capture capture;
  Device a("Alpha"), b("Beta");
  auto both = start_both(a, b);
  ASSERT_TRUE(both.pa && both.pb);

  // What each side announces about the other.
  EXPECT_EQ(both.pa->device_id, b.id());
  EXPECT_EQ(both.pa->device_name, "Beta");
  EXPECT_EQ(both.pb->device_id, a.id());
  EXPECT_EQ(both.pb->device_name, "Alpha");
  EXPECT_EQ(both.pa->code, both.pb->code);
  // The confirmation code has six characters, and both sides show the same code.
  EXPECT_EQ(both.pa->code.size(), 6u);
  EXPECT_FALSE(both.pa->trusted);
  EXPECT_FALSE(both.pb->trusted);
  // Alpha dialled and Beta accepted, so only Alpha's event is marked outbound.
  EXPECT_TRUE(both.pa->outbound);
  EXPECT_FALSE(both.pb->outbound);
  EXPECT_EQ(both.pa->address.octets, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(both.pb->address.octets, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_NE(both.pa->address.port, 0);
  EXPECT_NE(both.pa->address.port, both.pb->address.port);
  EXPECT_NE(both.pa->generation, both.pb->generation);

  // One approval is not enough, and nothing is stored for it.
  ASSERT_EQ(both.pa->control.try_send(Control{Control::Approve{both.pa->code}}), SendResult::Sent);
  // A third of the idle limit is long enough to show that no Approved event comes, and short
  // enough that the receive limit does not end the pairing.
  EXPECT_FALSE(a.next(timing().idle_limit / 3));
  EXPECT_FALSE(b.next(10ms));
  EXPECT_TRUE(a.trusted().empty());
  EXPECT_TRUE(b.trusted().empty());

  // The second approval completes the interlock, so both sides now report Approved and store each
  // other.
  ASSERT_EQ(both.pb->control.try_send(Control{Control::Approve{both.pb->code}}), SendResult::Sent);
  auto approved_a = a.expect<SessionEvent::Approved>();
  auto approved_b = b.expect<SessionEvent::Approved>();
  ASSERT_TRUE(approved_a && approved_b);
  EXPECT_EQ(approved_a->device_id, b.id());
  EXPECT_EQ(approved_a->generation, both.pa->generation);
  EXPECT_EQ(approved_b->device_id, a.id());
  EXPECT_EQ(approved_b->generation, both.pb->generation);

  // Both stores now hold the other device with its name and key.
  auto ta = a.trusted();
  ASSERT_EQ(ta.size(), 1u);
  EXPECT_EQ(ta[0].device_id, b.id());
  EXPECT_EQ(ta[0].device_name, "Beta");
  // The stored key is compared byte by byte with Beta's identity key.
  EXPECT_TRUE(std::equal(ta[0].public_key.begin(), ta[0].public_key.end(), b.identity().public_key.begin(),
                         b.identity().public_key.end()));
  EXPECT_FALSE(ta[0].blocked);
  auto tb = b.trusted();
  ASSERT_EQ(tb.size(), 1u);
  EXPECT_EQ(tb[0].device_id, a.id());
  EXPECT_EQ(tb[0].device_name, "Alpha");

  // Clipboard text and its acknowledgement.
  const std::string text = "copied on Alpha\n\twith a tab";
  const std::string event_id = kelm::platform::system::new_uuid();
  ASSERT_EQ(both.pa->control.try_send(
                Control{Control::Send{Body{Body::Clipboard{event_id, text, protocol::content_hash(text)}}}}),
            SendResult::Sent);
  auto got_text = b.expect<SessionEvent::ClipboardText>();
  ASSERT_TRUE(got_text);
  EXPECT_EQ(got_text->device_id, a.id());
  EXPECT_EQ(got_text->generation, both.pb->generation);
  EXPECT_EQ(got_text->event_id, event_id);
  EXPECT_EQ(got_text->content, text);
  // Beta answers with an acknowledgement carrying the same event id, which Alpha receives as
  // ClipboardAck.
  ASSERT_EQ(both.pb->control.try_send(Control{Control::Send{Body{Body::Ack{event_id}}}}), SendResult::Sent);
  auto got_ack = a.expect<SessionEvent::ClipboardAck>();
  ASSERT_TRUE(got_ack);
  EXPECT_EQ(got_ack->device_id, b.id());
  EXPECT_EQ(got_ack->generation, both.pa->generation);
  EXPECT_EQ(got_ack->event_id, event_id);

  // Every file message is passed on whole.
  const std::string transfer = kelm::platform::system::new_uuid();
  // The offer fields are passed through as opaque values; the test only checks that they come back
  // unchanged.
  const std::vector<Body> files = {
      Body{Body::FileOffer{event_id, transfer, std::string(64, 'a'), 40000, 3, 12345}},
      Body{Body::FileAccept{transfer}},
      Body{Body::FileReject{transfer}},
      Body{Body::FileCancel{transfer}},
      Body{Body::FileComplete{transfer}},
      Body{Body::FileError{transfer}},
  };
  for (const auto& body : files) {
    ASSERT_EQ(both.pb->control.try_send(Control{Control::Send{body}}), SendResult::Sent);
    auto got = a.expect<SessionEvent::File>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->device_id, b.id());
    EXPECT_EQ(got->generation, both.pa->generation);
    // The event holds its own variant of file messages, so each alternative is wrapped back into a
    // Body and compared with what was sent.
    EXPECT_EQ(std::visit([](const auto& b) { return Body{b}; }, got->body), body);
  }

  // While paired, no socket of the process can leak into a child program.
  EXPECT_TRUE(inheritable_sockets().empty());

  // The runtime lets go of A's control channel: A ends normally, B loses its
  // connection. Each reports its end; only B's is a failure worth a log line.
  both.pa->control.reset();
  both.pa.reset();
  ASSERT_TRUE(ready_within(both.a, 5s));
  ASSERT_TRUE(ready_within(both.b, 5s));
  auto end_a = a.expect<SessionEvent::Ended>();
  auto end_b = b.expect<SessionEvent::Ended>();
  ASSERT_TRUE(end_a && end_b);
  EXPECT_EQ(end_a->generation, approved_a->generation);
  EXPECT_EQ(end_b->generation, approved_b->generation);
  // Exactly one entry is logged: Alpha's normal end adds nothing, and Beta's lost connection is
  // logged as ConnectionInterrupted.
  EXPECT_EQ(ended_categories(capture), std::vector<std::string>{text_of(KelmError::ConnectionInterrupted)});
}

TEST_F(SessionTest, DevicesThatTrustEachOtherPairWithoutTheirUsers) {
  Device a("Alpha"), b("Beta");
  // With trust on both sides, each session approves by itself and no runtime Approve is sent.
  a.trust(b);
  b.trust(a);
  auto both = start_both(a, b);
  ASSERT_TRUE(both.pa && both.pb);
  EXPECT_TRUE(both.pa->trusted);
  EXPECT_TRUE(both.pb->trusted);
  EXPECT_TRUE(a.expect<SessionEvent::Approved>());
  EXPECT_TRUE(b.expect<SessionEvent::Approved>());
  ASSERT_EQ(a.trusted().size(), 1u);
  ASSERT_EQ(b.trusted().size(), 1u);
  ASSERT_TRUE(both.cancel_both());
}

TEST_F(SessionTest, OneSidedTrustStillNeedsTheOtherUser) {
  Device a("Alpha"), b("Beta");
  a.trust(b);
  auto both = start_both(a, b);
  ASSERT_TRUE(both.pa && both.pb);
  EXPECT_TRUE(both.pa->trusted);
  EXPECT_FALSE(both.pb->trusted);
  // Alpha approves by itself, but Beta still waits for its user, so Alpha receives no Approved
  // event yet.
  EXPECT_FALSE(a.next(timing().idle_limit / 3));
  ASSERT_EQ(both.pb->control.try_send(Control{Control::Approve{both.pb->code}}), SendResult::Sent);
  EXPECT_TRUE(a.expect<SessionEvent::Approved>());
  EXPECT_TRUE(b.expect<SessionEvent::Approved>());
  EXPECT_EQ(b.trusted().size(), 1u);
  ASSERT_TRUE(both.cancel_both());
}

TEST_F(SessionTest, KeepAliveHoldsAPairedSessionOpenAcrossSilenceLimits) {
  Device a("Alpha"), b("Beta");
  a.trust(b);
  b.trust(a);
  auto both = start_both(a, b);
  ASSERT_TRUE(both.pa && both.pb);
  ASSERT_TRUE(a.expect<SessionEvent::Approved>());
  ASSERT_TRUE(b.expect<SessionEvent::Approved>());
  // Nobody sends anything but the keep-alive for three silence limits.
  EXPECT_FALSE(a.next(timing().silence_limit * 3));
  EXPECT_FALSE(b.next(10ms));
  const std::string id = kelm::platform::system::new_uuid();
  ASSERT_EQ(both.pa->control.try_send(Control{Control::Send{Body{Body::Ack{id}}}}), SendResult::Sent);
  auto ack = b.expect<SessionEvent::ClipboardAck>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->event_id, id);
  ASSERT_TRUE(both.cancel_both());
}

TEST_F(SessionTest, DenyEndsBothSessionsNormally) {
  Capture capture;
  Device a("Alpha"), b("Beta");
  auto both = start_both(a, b);
  ASSERT_TRUE(both.pa && both.pb);
  ASSERT_EQ(both.pb->control.try_send(Control{Control::Deny{}}), SendResult::Sent);
  ASSERT_TRUE(ready_within(both.a, 5s));
  ASSERT_TRUE(ready_within(both.b, 5s));
  EXPECT_TRUE(a.expect<SessionEvent::Ended>());
  EXPECT_TRUE(b.expect<SessionEvent::Ended>());
  // A deny is a normal end, so nothing is logged.
  EXPECT_EQ(ended_categories(capture), std::vector<std::string>{});
  // An ended session's control channel is gone with it.
  EXPECT_EQ(both.pa->control.try_send(Control{Control::Deny{}}), SendResult::Closed);
  EXPECT_TRUE(a.trusted().empty());
  EXPECT_TRUE(b.trusted().empty());
}

TEST_F(SessionTest, AWrongCodeEndsTheSessionWithoutApproving) {
  Device a("Alpha"), b("Beta");
  auto s = start_scripted(a, b, true);
  ASSERT_TRUE(s.pairing);
  std::string wrong = s.pairing->code;
  // The last digit is moved up by one, and a 9 wraps to 0: for example "123459" becomes "123450".
  // The code therefore always differs but stays all digits.
  wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);
  ASSERT_EQ(s.pairing->control.try_send(Control{Control::Approve{wrong}}), SendResult::Sent);
  ASSERT_TRUE(ready_within(s.session, 5s));
  // A wrong code ends this session with InvalidState before anything is sent to the peer.
  EXPECT_EQ(code_of(s.session.get()), KelmError::InvalidState);
  // Nothing was sent: the peer only sees the connection end.
  EXPECT_EQ(code_of(s.peer->receive()), KelmError::ConnectionInterrupted);
}

TEST_F(SessionTest, ASecondApprovalOfTheSameCodeSendsNothingMore) {
  // The test runs twice, once with a new peer and once with a peer that is already trusted,
  // because these two cases send their approval at different times.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "already trusted" : "new peer");
    Device a("Alpha"), b("Beta");
    if (trusted) a.trust(b);
    auto s = start_scripted(a, b, false);
    ASSERT_TRUE(s.pairing);
    EXPECT_EQ(s.pairing->trusted, trusted);
    if (trusted) {
      // A trusted peer is approved by the session itself, so the peer sees Approve before any
      // runtime approval arrives.
      ASSERT_TRUE(s.peer->expect<Body::Approve>());
    }
    // Three identical approvals from the runtime still produce only one Approve message on the
    // wire.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(s.pairing->control.try_send(Control{Control::Approve{s.pairing->code}}), SendResult::Sent);
    if (!trusted) {
      ASSERT_TRUE(s.peer->expect<Body::Approve>());
    }
    // No second "pair.approve" follows, within a receive limit of the session's own.
    EXPECT_EQ(code_of(s.peer->receive(timing().idle_limit / 2)), KelmError::ConnectionInterrupted);
    ASSERT_FALSE(ready_within(s.session, 0s)) << "the session ended early";

    // Once paired, a late repeat of the same approval neither ends the session nor reaches the peer.
    ASSERT_TRUE(s.peer->send(Body{Body::Approve{}}));
    ASSERT_TRUE(s.peer->expect<Body::Ready>());
    ASSERT_TRUE(s.peer->send(Body{Body::Ready{}}));
    ASSERT_TRUE(a.expect<SessionEvent::Approved>());
    ASSERT_EQ(s.pairing->control.try_send(Control{Control::Approve{s.pairing->code}}), SendResult::Sent);
    const std::string id = kelm::platform::system::new_uuid();
    ASSERT_EQ(s.pairing->control.try_send(Control{Control::Send{Body{Body::Ack{id}}}}), SendResult::Sent);
    // Pings start as soon as the pair is paired, so they are skipped to reach the relayed Ack.
    auto next = s.peer->receive_skipping_pings();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->body, (Body{Body::Ack{id}}));
    EXPECT_FALSE(ready_within(s.session, 0s));

    // Dropping the peer's socket ends the session before the next pass of the loop.
    s.peer->socket().drop();
    ASSERT_TRUE(ready_within(s.session, 5s));
  }
}

TEST_F(SessionTest, TheScriptedPairingFollowsTheInterlock) {
  Device a("Alpha"), b("Beta");
  auto s = start_scripted(a, b, false);
  ASSERT_TRUE(s.pairing);
  // The scripted peer's socket derives the same confirmation code as the session does.
  EXPECT_EQ(s.pairing->code, s.peer->socket().code());
  // The peer approves first; this side's approval then records the peer and
  // says it is ready.
  ASSERT_TRUE(s.peer->send(Body{Body::Approve{}}));
  // The peer's approval alone neither pairs the sessions nor stores anything.
  EXPECT_FALSE(a.next(timing().idle_limit / 6));
  EXPECT_TRUE(a.trusted().empty());
  ASSERT_EQ(s.pairing->control.try_send(Control{Control::Approve{s.pairing->code}}), SendResult::Sent);
  ASSERT_TRUE(s.peer->expect<Body::Approve>());
  ASSERT_TRUE(s.peer->expect<Body::Ready>());
  EXPECT_EQ(a.trusted().size(), 1u);
  EXPECT_FALSE(a.next(timing().idle_limit / 6));  // not paired before the peer is ready too
  ASSERT_TRUE(s.peer->send(Body{Body::Ready{}}));
  ASSERT_TRUE(a.expect<SessionEvent::Approved>());
  // The first ping follows at once.
  auto first = s.peer->receive(timing().keepalive / 2);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(std::holds_alternative<Body::Ping>(first->body.value));
}

TEST_F(SessionTest, PairingRefusals) {
  struct Case {
    const char* name;
    // Runs once the Pairing event is in; may send and control.
    std::function<void(Scripted&)> act;
    KelmError expected;
  };
  // Each case breaks the pairing order and names the error the session must end with. Local order
  // faults end with InvalidState; peer messages that are out of place, or replayed, end with
  // UnsupportedMessage.
  const std::vector<Case> cases = {
      {"ready before any approval", [](Scripted& s) { EXPECT_TRUE(s.peer->send(Body{Body::Ready{}})); },
       KelmError::InvalidState},
      {"ready after only the peer's approval",
       [](Scripted& s) {
         EXPECT_TRUE(s.peer->send(Body{Body::Approve{}}));
         EXPECT_TRUE(s.peer->send(Body{Body::Ready{}}));
       },
       KelmError::InvalidState},
      {"ready after only this side's approval",
       [](Scripted& s) {
         s.pairing->control.try_send(Control{Control::Approve{s.pairing->code}});
         // The test waits for this side's Approve to reach the peer, so the peer's Ready cannot
         // overtake it.
         s.peer->expect<Body::Approve>();
         EXPECT_TRUE(s.peer->send(Body{Body::Ready{}}));
       },
       KelmError::InvalidState},
      {"a relay request while pairing",
       [](Scripted& s) { s.pairing->control.try_send(Control{Control::Send{Body{Body::Ping{}}}}); },
       KelmError::InvalidState},
      {"the runtime lets go of the control channel", [](Scripted& s) { s.pairing->control.reset(); },
       KelmError::InvalidState},
      {"clipboard text before pairing",
       [](Scripted& s) {
         std::string t = "early";
         EXPECT_TRUE(
             s.peer->send(Body{Body::Clipboard{kelm::platform::system::new_uuid(), t, protocol::content_hash(t)}}));
       },
       KelmError::UnsupportedMessage},
      {"a second hello",
       [](Scripted& s) {
         EXPECT_TRUE(s.peer->send(Body{Body::Hello{"Beta", "0.2.3"}}));
       },
       KelmError::UnsupportedMessage},
      {"a ping before pairing", [](Scripted& s) { EXPECT_TRUE(s.peer->send(Body{Body::Ping{}})); },
       KelmError::UnsupportedMessage},
      {"a replayed approval",
       [](Scripted& s) {
         // Sending one envelope twice repeats its id, and the repeated id is what the session
         // rejects.
         auto e = s.peer->envelope(Body{Body::Approve{}});
         EXPECT_TRUE(s.peer->send(e));
         EXPECT_TRUE(s.peer->send(e));
       },
       KelmError::UnsupportedMessage},
      {"an envelope in another device's name",
       [](Scripted& s) {
         // This envelope names an id that is not the peer's own, so it is rejected even though
         // Approve would be valid.
         EXPECT_TRUE(s.peer->send(Envelope::make("bm_" + std::string(64, 'b'), Body{Body::Approve{}})));
       },
       KelmError::UnsupportedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device a("Alpha"), b("Beta");
    auto s = start_scripted(a, b, true);
    ASSERT_TRUE(s.pairing);
    c.act(s);
    ASSERT_TRUE(ready_within(s.session, 5s));
    EXPECT_EQ(code_of(s.session.get()), c.expected);
    // No refusal stores the peer.
    EXPECT_TRUE(a.trusted().empty());
  }
}

TEST_F(SessionTest, APeerDenyEndsThePairingNormally) {
  Device a("Alpha"), b("Beta");
  auto s = start_scripted(a, b, true);
  ASSERT_TRUE(s.pairing);
  ASSERT_TRUE(s.peer->send(Body{Body::Deny{}}));
  ASSERT_TRUE(ready_within(s.session, 5s));
  EXPECT_EQ(code_of(s.session.get()), std::nullopt);
}

// An approval that reuses the hello's id is accepted once, so the hello's id is not tracked. A
// second approval with the same id is rejected as a replay.
TEST_F(SessionTest, TheHelloIdIsNotRemembered) {
  Device a("Alpha"), b("Beta");
  Scripted s;
  {
    // The session is set up by hand so that the test can send its own hello envelope and keep its
    // id.
    auto [client, server] = connected_pair();
    s.session = start_inner(std::move(client), a.context(), std::nullopt, true);
    auto sock = run(connect_peer(std::move(server), b.identity(), false));
    ASSERT_TRUE(sock.ok());
    s.peer.emplace(std::move(*sock), b.id());
  }
  ASSERT_TRUE(s.peer->expect<Body::Hello>());
  auto hello = s.peer->envelope(Body{Body::Hello{"Beta", "0.2.3"}});
  ASSERT_TRUE(s.peer->send(hello));
  s.pairing = a.expect<SessionEvent::Pairing>();  // kept: its control sender holds the channel open
  ASSERT_TRUE(s.pairing);
  auto approve = s.peer->envelope(Body{Body::Approve{}});
  approve.id = hello.id;
  ASSERT_TRUE(s.peer->send(approve));
  // The session is still running after the first reused id, which shows that the first approval
  // was accepted.
  EXPECT_FALSE(ready_within(s.session, timing().idle_limit / 6));
  auto again = s.peer->envelope(Body{Body::Approve{}});
  again.id = hello.id;
  ASSERT_TRUE(s.peer->send(again));
  ASSERT_TRUE(ready_within(s.session, 5s));
  // The same id seen a second time ends the session as a replay.
  EXPECT_EQ(code_of(s.session.get()), KelmError::UnsupportedMessage);
}

TEST_F(SessionTest, GreetingFailures) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> act;
    KelmError expected;
  };
  // Each case breaks the greeting after the session's own hello has gone out.
  const std::vector<Case> cases = {
      {"clipboard text instead of a hello",
       [](Peer& p) {
         std::string t = "hi";
         EXPECT_TRUE(p.send(Body{Body::Clipboard{kelm::platform::system::new_uuid(), t, protocol::content_hash(t)}}));
       },
       KelmError::UnsupportedMessage},
      {"a hello with a control character in the name",
       [](Peer& p) {
         // The BEL control character inside the name makes this hello invalid.
         EXPECT_TRUE(p.send(Body{Body::Hello{"Be\x07ta", "0.2.3"}}));
       },
       KelmError::UnsupportedMessage},
      {"no hello at all", [](Peer&) {}, KelmError::ConnectionInterrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device a("Alpha"), b("Beta");
    // With these arguments the test drives the hello exchange itself, so each case starts right
    // after the session's own hello.
    auto s = start_scripted(a, b, false, {}, std::nullopt, false);
    ASSERT_TRUE(s.peer);
    ASSERT_TRUE(s.peer->expect<Body::Hello>());
    const auto start = Clock::now();
    c.act(*s.peer);
    ASSERT_TRUE(ready_within(s.session, 5s));
    EXPECT_EQ(code_of(s.session.get()), c.expected);
    // A missing hello can only end through the handshake step limit, so the session must have
    // waited at least that long, with 100 ms of slack.
    if (c.expected == KelmError::ConnectionInterrupted) {
      EXPECT_GE(Clock::now() - start, timing().handshake_step - 100ms);
    }
    EXPECT_FALSE(a.next(0s)) << "no Pairing event without a hello";
  }
}

TEST_F(SessionTest, PeersThatFailTheChecksEndBeforeAnyHello) {
  struct Case {
    const char* name;
    std::function<void(Device& a, Device& b)> prepare;
    bool expect_other_id;  // dial under an id the peer cannot prove
  };
  // Each case fails the identity checks, so the session must end before it sends a hello.
  const std::vector<Case> cases = {
      {"a blocked peer", [](Device& a, Device& b) { a.block(b); }, false},
      {"a trusted id with another key", [](Device& a, Device& b) { a.trust_with_another_key(b); }, false},
      {"not the device that was dialled", [](Device&, Device&) {}, true},
  };
  for (const auto& c : cases) {
    for (bool outbound : {true, false}) {
      // Only a dialling side has an expected id, so the case of a wrongly dialled device is
      // skipped when accepting.
      if (c.expect_other_id && !outbound) continue;
      SCOPED_TRACE(std::string(c.name) + (outbound ? ", dialled" : ", accepted"));
      Device a("Alpha"), b("Beta"), elsewhere("Gamma");
      c.prepare(a, b);
      std::optional<std::string> expected;
      // Gamma's id is the one dialled, which Beta cannot prove it owns.
      if (c.expect_other_id) expected = elsewhere.id();
      auto s = start_scripted(a, b, outbound, {}, expected, false);
      ASSERT_TRUE(s.peer);
      ASSERT_TRUE(ready_within(s.session, 5s));
      EXPECT_EQ(code_of(s.session.get()), KelmError::IdentityUnverified);
      // The peer never hears a hello: only the end of the connection.
      EXPECT_EQ(code_of(s.peer->receive()), KelmError::ConnectionInterrupted);
      // No Pairing event is sent to the runtime either.
      EXPECT_FALSE(a.next(0s));
    }
  }
}

TEST_F(SessionTest, PairingDeadlineAndReceiveLimit) {
  // With nothing from the peer or the runtime the receive limit ends pairing.
  {
    Device a("Alpha"), b("Beta");
    auto s = start_scripted(a, b, true);
    ASSERT_TRUE(s.pairing);
    const auto start = Clock::now();
    // With nothing arriving, the session ends one idle limit later as ConnectionInterrupted; the 3
    // s margin allows for scheduling.
    ASSERT_TRUE(ready_within(s.session, timing().idle_limit + 3s));
    EXPECT_EQ(code_of(s.session.get()), KelmError::ConnectionInterrupted);
    EXPECT_GE(Clock::now() - start, timing().idle_limit - 100ms);
  }
  // Every local approval and every accepted peer message starts a new wait,
  // but pairing never outlasts its deadline.
  {
    Device a("Alpha"), b("Beta");
    auto s = start_scripted(a, b, true);
    ASSERT_TRUE(s.pairing);
    const auto start = Clock::now();
    ASSERT_EQ(s.pairing->control.try_send(Control{Control::Approve{s.pairing->code}}), SendResult::Sent);
    ASSERT_TRUE(s.peer->expect<Body::Approve>());
    bool ended = false;
    // Every approval starts a new wait of one idle limit, so only the pairing deadline can end
    // this loop. The extra 5 s only bounds the test itself.
    while (!ended && Clock::now() - start < timing().pairing_limit + 5s) {
      // The runtime's repeated approval keeps each pass alive without pairing.
      s.pairing->control.try_send(Control{Control::Approve{s.pairing->code}});
      ended = ready_within(s.session, timing().idle_limit / 3);
    }
    ASSERT_TRUE(ended);
    // Reaching the pairing deadline is a local order fault, not a lost connection.
    EXPECT_EQ(code_of(s.session.get()), KelmError::InvalidState);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, timing().pairing_limit - 200ms);
    // The end comes at the deadline, and before one further idle limit would have passed.
    EXPECT_LT(took, timing().pairing_limit + timing().idle_limit);
  }
}

TEST_F(SessionTest, PairedPhaseRules) {
  struct Case {
    const char* name;
    std::function<void(Scripted&)> act;
    std::optional<KelmError> expected;
  };
  // In the paired phase, any pairing message from the peer ends the session as UnsupportedMessage.
  // The runtime's late approval of another code, its deny, and its release of control all end the
  // session normally.
  const std::vector<Case> cases = {
      {"a hello",
       [](Scripted& s) {
         EXPECT_TRUE(s.peer->send(Body{Body::Hello{"Beta", "0.2.3"}}));
       },
       KelmError::UnsupportedMessage},
      {"an approval", [](Scripted& s) { EXPECT_TRUE(s.peer->send(Body{Body::Approve{}})); },
       KelmError::UnsupportedMessage},
      {"a deny", [](Scripted& s) { EXPECT_TRUE(s.peer->send(Body{Body::Deny{}})); }, KelmError::UnsupportedMessage},
      {"a ready", [](Scripted& s) { EXPECT_TRUE(s.peer->send(Body{Body::Ready{}})); }, KelmError::UnsupportedMessage},
      {"a replayed pong",
       [](Scripted& s) {
         auto e = s.peer->envelope(Body{Body::Pong{}});
         EXPECT_TRUE(s.peer->send(e));
         EXPECT_TRUE(s.peer->send(e));
       },
       KelmError::UnsupportedMessage},
      {"the runtime approves another code",
       [](Scripted& s) {
         // This picks a six-digit code that is never the real one: "000000", or "000001" when the
         // real code is "000000".
         s.pairing->control.try_send(Control{Control::Approve{"000000" == s.pairing->code ? "000001" : "000000"}});
       },
       std::nullopt},
      {"the runtime denies", [](Scripted& s) { s.pairing->control.try_send(Control{Control::Deny{}}); }, std::nullopt},
      {"the runtime lets go", [](Scripted& s) { s.pairing->control.reset(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device a("Alpha"), b("Beta");
    auto s = start_scripted(a, b, true);
    ASSERT_TRUE(pair_scripted(s, a));
    c.act(s);
    ASSERT_TRUE(ready_within(s.session, 5s));
    EXPECT_EQ(code_of(s.session.get()), c.expected);
  }
}

// The peer never answers, so the session sends pings until the silence limit ends it.
TEST_F(SessionTest, PingsComeAtOnceThenEveryPeriodAndSilenceEndsTheSession) {
  Device a("Alpha"), b("Beta");
  auto s = start_scripted(a, b, false);
  ASSERT_TRUE(pair_scripted(s, a));
  const auto paired = Clock::now();  // the peer's "pair.ready" was its last message

  // Pings arrive at once and then once per period; the peer answers none.
  std::vector<Clock::duration> pings;
  for (;;) {
    // Waiting twice the silence limit is longer than the session can live without answers, so a
    // failed receive means that the connection has closed.
    auto r = s.peer->receive(timing().silence_limit * 2);
    if (!r) break;
    EXPECT_TRUE(std::holds_alternative<Body::Ping>(r->body.value));
    pings.push_back(Clock::now() - paired);
  }
  ASSERT_TRUE(ready_within(s.session, 5s));
  const auto ended = Clock::now() - paired;
  EXPECT_EQ(code_of(s.session.get()), KelmError::ConnectionInterrupted);
  ASSERT_GE(pings.size(), 3u);
  // With the tenfold scaling of the 5 s keep-alive and 15 s silence limit, pings come at 0, 0.5,
  // 1.0 s and so on.
  EXPECT_LT(pings[0], timing().keepalive / 2);
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i] - pings[i - 1], timing().keepalive / 2) << i;
  // The end comes at the first tick more than the silence limit after the last message.
  EXPECT_GE(ended, timing().silence_limit - 100ms);
  // The session may end only at a tick, so the end falls between the silence limit and one more
  // keep-alive period after it. With scaling that is 1.5 s to 2.3 s, with slack added.
  EXPECT_LT(ended, timing().silence_limit + timing().keepalive + 300ms);
}

TEST_F(SessionTest, APeerThatAnswersPingsStaysConnectedAndIsAnswered) {
  Device a("Alpha"), b("Beta");
  auto s = start_scripted(a, b, true);
  ASSERT_TRUE(pair_scripted(s, a));
  const auto start = Clock::now();
  int pongs = 0;
  // The peer answers every ping, and sends a ping of its own, for three silence limits.
  while (Clock::now() - start < timing().silence_limit * 3) {
    auto r = s.peer->receive(timing().keepalive * 2);
    ASSERT_TRUE(r.ok()) << r.error();
    if (std::holds_alternative<Body::Ping>(r->body.value)) {
      ASSERT_TRUE(s.peer->send(Body{Body::Pong{}}));
      // Our own ping is answered too.
      ASSERT_TRUE(s.peer->send(Body{Body::Ping{}}));
    } else {
      // Anything other than a ping must be the session's answer to the peer's ping.
      EXPECT_TRUE(std::holds_alternative<Body::Pong>(r->body.value));
      ++pongs;
    }
  }
  EXPECT_GE(pongs, 3);
  // The session is still running, because the answers kept it from reaching its silence limit.
  EXPECT_FALSE(ready_within(s.session, 0s));
  s.pairing->control.reset();
  ASSERT_TRUE(ready_within(s.session, 5s));
  // Releasing control in the paired phase ends the session normally, with no error.
  EXPECT_EQ(code_of(s.session.get()), std::nullopt);
}

TEST_F(SessionTest, CancellationEndsTheSessionAtAnyWaitAndOnlyTriesTheLastEvent) {
  Capture capture;
  // While the event channel is full: the Pairing event cannot go out, and
  // the final event is dropped rather than waited for.
  {
    // Alpha's event channel holds a single event, and the filler fills it, so the Pairing event
    // cannot be delivered.
    Device a("Alpha", 1), b("Beta");
    ASSERT_EQ(a.sender().try_send(SessionEvent{SessionEvent::Ended{"filler"}}), SendResult::Sent);
    CancellationToken token;
    auto [client, server] = connected_pair();
    auto done = start_run(std::move(client), a.context(token), std::nullopt, true);
    auto peer_done = start_run(std::move(server), b.context(), std::nullopt, false);
    auto pairing_b = b.expect<SessionEvent::Pairing>();
    ASSERT_TRUE(pairing_b);
    // The blocked session stays running until it is cancelled.
    EXPECT_FALSE(ready_within(done, timing().idle_limit / 6));
    token.cancel();
    ASSERT_TRUE(ready_within(done, 5s));
    // Only the filler event is in the channel: the final Ended event was dropped rather than
    // waited for.
    auto only = a.next(0s);
    ASSERT_TRUE(only);
    EXPECT_EQ(std::get<SessionEvent::Ended>(only->value).generation, "filler");
    EXPECT_FALSE(a.next(0s));
    // Beta never gets Alpha's approval, so it ends when its idle limit expires.
    ASSERT_TRUE(ready_within(peer_done, timing().idle_limit + 3s));
    EXPECT_TRUE(b.expect<SessionEvent::Ended>());
  }
  // During pairing, after one approval: nothing is stored and the end is reported.
  {
    Device a("Alpha"), b("Beta");
    CancellationToken ta;
    auto both = start_both(a, b, ta);
    ASSERT_TRUE(both.pa && both.pb);
    // The Pairing event carries the token that was passed in, so the runtime can cancel through
    // it.
    EXPECT_TRUE(both.pa->token == ta);
    ASSERT_EQ(both.pb->control.try_send(Control{Control::Approve{both.pb->code}}), SendResult::Sent);
    // Only Beta's approval has gone out, so neither side is paired yet.
    EXPECT_FALSE(a.next(timing().idle_limit / 6));
    ta.cancel();
    ASSERT_TRUE(ready_within(both.a, 5s));
    auto end = a.expect<SessionEvent::Ended>();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->generation, both.pa->generation);
    ASSERT_TRUE(ready_within(both.b, 5s));
    EXPECT_TRUE(b.expect<SessionEvent::Ended>());
    EXPECT_TRUE(a.trusted().empty());
    EXPECT_TRUE(b.trusted().empty());
  }
  // Only B's lost connections were failures; the cancelled sessions are not logged.
  for (const auto& category : ended_categories(capture)) EXPECT_EQ(category, text_of(KelmError::ConnectionInterrupted));
  // Two entries are logged, one for each of Beta's sessions: cancelling Alpha logs nothing.
  EXPECT_EQ(ended_categories(capture).size(), 2u);
}

TEST_F(SessionTest, ARuntimeThatStoppedListeningEndsTheSession) {
  Device a("Alpha"), b("Beta");
  // Dropping Alpha's event receiver means that the session cannot deliver its Pairing event once
  // the hello has arrived.
  a.events().reset();
  auto s = start_scripted(a, b, true, {}, std::nullopt, false);
  ASSERT_TRUE(s.peer);
  ASSERT_TRUE(s.peer->expect<Body::Hello>());
  ASSERT_TRUE(s.peer->send(Body{Body::Hello{"Beta", "0.2.3"}}));
  ASSERT_TRUE(ready_within(s.session, 5s));
  // An event that cannot be delivered ends the session with InvalidState.
  EXPECT_EQ(code_of(s.session.get()), KelmError::InvalidState);
}

TEST_F(SessionTest, ABrokenConnectionBeforeTheHandshakeIsAnInterruption) {
  Device a("Alpha");
  for (bool outbound : {true, false}) {
    // The test runs once as the dialling side and once as the accepting side. In each run the
    // other end is closed before the session starts.
    auto [client, server] = connected_pair();
    auto ours = outbound ? std::move(client) : std::move(server);
    auto theirs = outbound ? std::move(server) : std::move(client);
    theirs.close();
    auto done = start_inner(std::move(ours), a.context(), std::nullopt, outbound);
    // A closed peer ends the handshake at the latest after one handshake step, and either side
    // reports it as ConnectionInterrupted.
    ASSERT_TRUE(ready_within(done, timing().handshake_step + 3s));
    EXPECT_EQ(code_of(done.get()), KelmError::ConnectionInterrupted);
  }
}

}  // namespace
