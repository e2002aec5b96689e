// What the runtime does with the events its sessions report, and the text
// road of the clipboard: a local copy goes out to every connected device, a
// remote one is applied and acknowledged.

#include <algorithm>

#include "application/runtime_impl.hpp"
#include "network/protocol/envelope.hpp"
#include "network/secure/secure_socket.hpp"
#include "platform/log/log.hpp"
#include "platform/system/overloaded.hpp"

namespace kelm::application {

using devices::DeviceState;
using files::transport::TransferKey;
using network::protocol::Body;
using network::session::Control;
using network::session::SessionEvent;
using platform::system::Overloaded;
constexpr std::size_t kPendingLimit = 256;

namespace {

async::Task<void> nothing() { co_return; }

}  // namespace

Peer* Runtime::current_session(const std::string& device_id, const std::string& generation) {
  auto it = peers.find(device_id);
  if (it == peers.end() || it->second.view.generation != generation) return nullptr;
  return &it->second;
}

void Runtime::local_copy(const std::string& event_id, const std::string& text) {
  invalidate_files();  // the pasteboard now holds text
  if (!snapshot.enabled) {
    platform::log::info(kLogTarget, "Local clipboard copy ignored while sharing is paused");
    return;
  }
  platform::log::info(kLogTarget, "Local clipboard text detected");
  Body body{Body::Clipboard{event_id, text, network::protocol::content_hash(text)}};
  // Quotes, backslashes and control characters grow when escaped: a text
  // within the copy limit can still make a message no session may send, and
  // queueing it would end every session instead of skipping this one copy.
  auto envelope = network::protocol::Envelope::make(identity->device_id, body);
  if (envelope.to_json().size() > network::secure::kMaxPlaintextSize) {
    platform::log::warning(kLogTarget, "Local clipboard text too large to send once escaped");
    return;
  }
  for (auto& [id, p] : peers) {
    if (p.view.state != DeviceState::Connected) continue;
    if (p.pending.size() < kPendingLimit && p.control) {
      Control msg{Control::Send{body}};
      if (p.control->try_send(std::move(msg)) == async::SendResult::Sent) {
        p.pending.insert(event_id);
        platform::log::info(kLogTarget, "Clipboard text queued for connected peer");
        continue;
      }
    }
    // A device that cannot keep up is dropped rather than let its backlog
    // hold the others back; it reconnects by the usual back-off.
    p.close();
    set_notice("A connection fell behind. Copy the text again after it reconnects.");
  }
}

async::Task<void> Runtime::session_event(SessionEvent e) {
  // Handlers that wait are awaited after the visit; `e` lives across the
  // wait. Named: g++ 12 destroys a lambda temporary with captures twice
  // inside a co_await expression.
  auto handle = Overloaded{
      [this](SessionEvent::Pairing& v) {
        pairing(std::move(v));
        return nothing();
      },
      [this](SessionEvent::Approved& v) { return approved(v); },
      [this](SessionEvent::ClipboardText& v) { return remote_text(v); },
      [this](SessionEvent::ClipboardAck& v) {
        Peer* p = current_session(v.device_id, v.generation);
        if (p && p->pending.erase(v.event_id) == 1) {
          ++snapshot.sent;
          platform::log::info(kLogTarget, "Peer acknowledged clipboard text");
        }
        return nothing();
      },
      [this](SessionEvent::File& v) { return file_message(std::move(v)); },
      [this](SessionEvent::Ended& v) {
        ended(v);
        return nothing();
      },
  };
  async::Task<void> handling = std::visit(handle, e.value);
  co_await std::move(handling);
}

void Runtime::pairing(SessionEvent::Pairing ev) {
  auto it = peers.find(ev.device_id);
  if (it == peers.end())
    it = peers.emplace(ev.device_id, Peer::make(ev.device_id, ev.device_name, ev.trusted, false)).first;
  auto& p = it->second;
  // Cancelling the token ends the new session; its control sender goes with `ev`.
  auto refuse = [&ev] { ev.token.cancel(); };
  if (p.view.state == DeviceState::Blocked || p.no_reconnect) return refuse();
  if (p.view.generation && *p.view.generation != ev.generation) {
    if (p.view.state == DeviceState::Connected) return refuse();
    // Two attempts at once (both devices dialled): both sides keep the one
    // dialled by the device whose id sorts first.
    bool own_first = identity->device_id < ev.device_id;
    if (own_first == p.outbound) return refuse();
    p.close();
  }
  if (ev.outbound) {
    p.endpoint = discovery::Candidate{ev.device_id, ev.device_name, ev.address};
    p.last_seen = Clock::now();
  }
  p.view.name = ev.device_name;
  p.view.trusted = ev.trusted;
  p.view.generation = ev.generation;
  p.view.pairing_code = ev.code;
  p.view.approved = ev.trusted;  // the session approves a trusted device by itself
  p.view.state = DeviceState::Pairing;
  p.control = std::move(ev.control);
  p.session = std::move(ev.token);
  p.outbound = ev.outbound;
  p.address = ev.address.octets;
  // A device that dialled us came from an ephemeral port: it listens on ours.
  p.reconnect_addr = network::address::SocketAddressV4{ev.address.octets,
                                                       ev.outbound ? ev.address.port : network::address::kControlPort};
  snapshot.notice.reset();
  platform::log::info(kLogTarget, "Peer is waiting for code comparison");
}

async::Task<void> Runtime::approved(const SessionEvent::Approved& ev) {
  if (Peer* p = current_session(ev.device_id, ev.generation)) {
    p->view.state = DeviceState::Connected;
    p->view.trusted = true;
    p->view.pairing_code.reset();
    p->attempts = 0;
    platform::log::info(kLogTarget, "Peer connected after approval");
    if (p->reconnect_addr) {
      auto addr = *p->reconnect_addr;
      p->endpoint = discovery::Candidate{ev.device_id, p->view.name, addr};
      auto id = ev.device_id;
      auto op = [id, addr](database::Database& db) { return db.set_endpoint(id, addr); };
      error::Status saved = co_await store.call(std::move(op));
      if (!saved.ok()) set_notice("Connected, but the device address could not be saved for automatic reconnect.");
    }
  }
  // Also for a stale approval: offer_files offers only to a connected
  // device, once per selection.
  if (snapshot.enabled && selection) offer_files(ev.device_id, selection);
}

async::Task<void> Runtime::remote_text(SessionEvent::ClipboardText& ev) {
  Peer* p = current_session(ev.device_id, ev.generation);
  if (!snapshot.enabled || !p || p->view.state != DeviceState::Connected) co_return;
  invalidate_files();
  if (!recent.contains(ev.event_id)) {
    auto id = ev.event_id;
    auto text = std::move(ev.content);
    error::Status written = co_await clipboard.apply(std::move(id), std::move(text));
    if (!written.ok()) {
      // No acknowledgement: the sender keeps the id pending.
      set_notice("The system clipboard is busy. Ask the other device to copy again.");
      co_return;
    }
    recent.insert(ev.event_id);
    ++snapshot.received;
    platform::log::info(kLogTarget, "Remote clipboard text applied");
  }
  // Acknowledged to whatever session the device holds now.
  auto it = peers.find(ev.device_id);
  if (it == peers.end() || !it->second.control) co_return;
  Control ack{Control::Send{Body{Body::Ack{ev.event_id}}}};
  it->second.control->try_send(std::move(ack));
}

async::Task<void> Runtime::file_message(SessionEvent::File ev) {
  Peer* p = current_session(ev.device_id, ev.generation);
  if (!snapshot.enabled || !p || p->view.state != DeviceState::Connected) co_return;
  const std::string& device_id = ev.device_id;
  // The peer refused, cancelled or failed a transfer: ours to it stops, and
  // one we were receiving from it ends the file work of the moment.
  auto stopped = [this, &device_id](const std::string& transfer_id) {
    if (auto out = take_transfer(TransferKey::outgoing(transfer_id, device_id))) out->cancel();
    if (auto in = take_transfer(TransferKey::incoming(transfer_id))) {
      in->cancel();
      invalidate_files();
      file_failure();
    }
    return nothing();
  };
  // Named, and awaited after the visit: see session_event.
  auto handle = Overloaded{
      [&](Body::FileOffer& offer) { return remote_files(device_id, ev.generation, std::move(offer)); },
      [](Body::FileAccept&) { return nothing(); },  // the offering side goes on by itself
      [&](Body::FileReject& b) { return stopped(b.transfer_id); },
      [&](Body::FileCancel& b) { return stopped(b.transfer_id); },
      [&](Body::FileError& b) { return stopped(b.transfer_id); },
      [&](Body::FileComplete& b) {
        // The transfer finished: its token is dropped, not cancelled.
        if (take_transfer(TransferKey::outgoing(b.transfer_id, device_id))) ++snapshot.sent;
        return nothing();
      },
  };
  async::Task<void> handling = std::visit(handle, ev.body);
  co_await std::move(handling);
}

void Runtime::ended(const SessionEvent::Ended& ev) {
  if (incoming_from && incoming_from->second == ev.generation) {
    invalidate_files();
    file_failure();
  }
  for (auto& [id, p] : peers) {
    if (p.view.generation != ev.generation) continue;
    if (p.view.state == DeviceState::Pairing && !p.no_reconnect)
      set_notice(
          "Pairing ended before both devices approved. Connect again, compare the new code, and choose Allow on "
          "both devices.");
    p.close();
    p.next_attempt = Clock::now() + async::timing().retry_unit * (1u << std::max<std::uint32_t>(p.attempts, 1));
  }
}

}  // namespace kelm::application
