/*
 * Creates a device record and ends its session attempt: close calls end_session, then clears the
 * view's session fields, leaving reach and back-off untouched.
 */
#include "application/runtime_impl.hpp"

namespace kelm::application {

Peer Peer::make(std::string id, std::string name, bool trusted, bool blocked) {
  Peer p;
  p.view.id = std::move(id);
  p.view.name = std::move(name);
  p.view.trusted = trusted;
  p.view.state = blocked ? devices::DeviceState::Blocked : devices::DeviceState::Discovered;
  p.last_seen = Clock::now();
  // Starting the back-off at creation time lets a new device be dialled straight away.
  p.next_attempt = p.last_seen;
  return p;
}

void PeerSession::end_session() {
  if (session) {
    session->cancel();
    session.reset();
  }
  control.reset();
  pending.clear();
}

void Peer::close() {
  end_session();
  view.generation.reset();
  view.pairing_code.reset();
  view.approved = false;
  // A blocked device stays Blocked, so pairing keeps refusing it.
  if (view.state != devices::DeviceState::Blocked) view.state = devices::DeviceState::Offline;
}

}  // namespace kelm::application
