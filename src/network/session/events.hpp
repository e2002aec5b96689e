/*
 * Message types passed between the runtime and peer sessions over async channels. Control goes
 * from the runtime to one session, while SessionEvent goes from any session to the runtime and
 * carries that session's generation. The Pairing event hands the runtime the Sender for that
 * session's Control channel. SessionContext is what every session is started with.
 */
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "database/database.hpp"
#include "database/store.hpp"
#include "network/address/address.hpp"
#include "network/protocol/body.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/token.hpp"
#include "security/identity/identity.hpp"

namespace kelm::network::session {

// From the runtime to one session.
struct Control {
  // Only accepted once paired; before that it ends the session with InvalidState.
  struct Send {
    protocol::Body body;
  };
  struct Approve {
    // Must match the socket's code: a mismatch while pairing is an error, and after pairing it
    // ends the session normally.
    std::string code;
  };
  struct Deny {};
  std::variant<Send, Approve, Deny> value;
};

// From a session (or a dial) to the runtime; every event names its generation.
struct SessionEvent {
  struct Pairing {
    std::string device_id;
    std::string device_name;
    std::string code;
    std::string generation;
    network::address::SocketAddressV4 address;
    // The runtime's only way to reach this session; closing it ends the session.
    platform::async::Sender<Control> control;
    platform::async::CancellationToken token;
    // True when the store already trusts this peer's id and key, so the session approves without
    // its user.
    bool trusted = false;
    bool outbound = false;
  };
  struct Approved {
    std::string device_id;
    std::string generation;
  };
  struct ClipboardText {
    std::string device_id;
    std::string generation;
    std::string event_id;
    std::string content;
  };
  struct ClipboardAck {
    std::string device_id;
    std::string generation;
    std::string event_id;
  };
  struct File {
    std::string device_id;
    std::string generation;
    protocol::FileBody body;
  };
  struct Ended {
    // The last event of each session, whatever ended it.
    std::string generation;
  };
  std::variant<Pairing, Approved, ClipboardText, ClipboardAck, File, Ended> value;
};

// What the runtime hands to every session.
struct SessionContext {
  std::string generation;
  std::shared_ptr<const security::identity::Identity> identity;
  database::Store store;
  platform::async::Sender<SessionEvent> events;
  platform::async::CancellationToken token;
};

}  // namespace kelm::network::session
