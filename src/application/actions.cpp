/*
 * Carries out the user's actions on the Runtime and publishes the resulting state. command clears
 * the notice, carry_out picks one coroutine per Action alternative, and the Status it yields
 * becomes the reply and, on failure, the notice sentence. Actions that only change state return a
 * finished task through ready; those that dial, store or touch the clipboard suspend first and
 * change the peer's view only afterwards. Dials and sessions are spawned into `tasks`, limited by
 * kTaskLimit. publish copies every peer's view into the snapshot and sends it only when it differs
 * from the last value sent.
 */
#include "application/runtime_impl.hpp"
#include "platform/async/cancellable.hpp"
#include "platform/async/connect.hpp"
#include "platform/log/log.hpp"
#include "platform/system/overloaded.hpp"
#include "platform/system/uuid.hpp"
#include "startup/startup.hpp"

namespace kelm::application {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using devices::DeviceState;
using error::KelmError;
using error::Status;
using platform::system::Overloaded;

namespace {

// Builds the endpoint straight from the stored four octets and port, with no name lookup.
tcp::endpoint to_endpoint(const network::address::SocketAddressV4& a) {
  return {asio::ip::address_v4(a.octets), a.port};
}

async::Task<void> dial_task(network::address::SocketAddressV4 address, std::string device_id,
                            network::session::SessionContext ctx, SessionRunner runner) {
  // Copied out first because ctx is moved into the runner below, and the failure path still needs
  // the channel, token and generation.
  auto token = ctx.token;
  auto events = ctx.events;
  auto generation = ctx.generation;
  // The dial is bounded by the dial timing and also ends when the session token fires.
  auto sock = co_await async::connect_within(to_endpoint(address), async::timing().dial, token);
  if (sock && runner) {
    co_await runner(std::move(*sock), std::move(ctx), device_id, true);
    co_return;
  }
  // With no socket, or no runner to take it, this generation is reported as ended on the
  // session-event channel; the send gives up if the token fires first.
  network::session::SessionEvent ended{network::session::SessionEvent::Ended{generation}};
  (void)co_await async::send_unless_cancelled(events, std::move(ended), token);
}

// The result of an action that does not wait, as the awaited form.
async::Task<Status> ready(Status status) { co_return status; }

}  // namespace

// Peers are collected in map order and then sorted, so the list order does not depend on the map.
// The snapshot is compared with the value the watch already holds, and the revision is raised only
// on a real change: two publishes with nothing changed between them send once and raise the
// revision once.
void Runtime::publish() {
  std::vector<devices::DeviceView> list;
  list.reserve(peers.size());
  for (auto& [id, p] : peers) list.push_back(p.view);
  sort_devices(list);
  snapshot.devices = std::move(list);
  bool same = snapshot_tx.with_value([this](const Snapshot& s) { return s == snapshot; });
  if (same) return;
  ++snapshot.revision;
  snapshot_tx.send(snapshot);
}

// Moving to the next epoch cancels the current files token and drops the transfers, selection and
// incoming offer, so late file events from older tasks fail the epoch check.
void Runtime::invalidate_files() {
  next_epoch(shutdown);
  snapshot.file_status.reset();
}

void Runtime::file_failure() {
  // The text stays visible until status_failure has passed.
  snapshot.file_status = "Couldn't prepare the copied files for pasting. Copy them again to try again.";
  file_status_until = Clock::now() + async::timing().status_failure;
}

void Runtime::send_file_control(const std::string& device_id, network::protocol::Body body) {
  auto it = peers.find(device_id);
  // An unknown peer or one without a control channel gets nothing, and the try_send result is
  // ignored, so a full channel also drops the message.
  if (it == peers.end() || !it->second.control) return;
  network::session::Control msg{network::session::Control::Send{std::move(body)}};
  it->second.control->try_send(msg);
}

void Runtime::spawn_session(tcp::socket stream, bool outbound) {
  // Each accepted or dialled connection gets a fresh generation and a child of the shutdown token;
  // no device id is known yet, so it passes nullopt.
  if (!sessions) return;  // the connection closes with `stream`
  network::session::SessionContext ctx{platform::system::new_uuid(), identity, store, session_tx, shutdown.child()};
  tasks.spawn(sessions(std::move(stream), std::move(ctx), std::nullopt, outbound));
}

Status Runtime::connect(const std::string& id) {
  // The task limit is checked before anything else, so a full task set refuses every connect.
  if (tasks.size() >= kTaskLimit) return KelmError::InvalidState;
  auto it = peers.find(id);
  if (it == peers.end()) return KelmError::InvalidState;
  auto& p = it->second;
  auto s = p.view.state;
  // Only a peer that is Discovered, Trusted or Offline and has a known endpoint can be dialled; a
  // peer already Connecting, Pairing or Connected is refused.
  if ((s != DeviceState::Discovered && s != DeviceState::Trusted && s != DeviceState::Offline) || !p.endpoint)
    return KelmError::InvalidState;
  auto list = discovery::interfaces::eligible();
  if (!list.ok()) return list.error();
  // The stored endpoint is checked again against the interfaces eligible now, so a peer on a
  // subnet that has since gone away is refused.
  auto checked = parse_local_address(p.endpoint->address.to_string(), *list);
  if (!checked.ok()) return checked.error();
  p.view.state = DeviceState::Connecting;
  p.no_reconnect = false;
  // Back-off: attempts stops at 5 and the next attempt waits retry_unit times two to the power of
  // attempts. The first call waits 2 units, the second 4, and from the fifth on 32.
  p.attempts = std::min<std::uint32_t>(p.attempts + 1, 5);
  p.next_attempt = Clock::now() + async::timing().retry_unit * (1u << p.attempts);
  // The new generation and token are recorded on the peer; approve and deny later accept only this
  // generation.
  auto generation = platform::system::new_uuid();
  auto token = shutdown.child();
  p.view.generation = generation;
  p.session = token;
  p.outbound = true;
  platform::log::info(kLogTarget, "Retrying an authenticated peer address");
  network::session::SessionContext ctx{generation, identity, store, session_tx, token};
  tasks.spawn(dial_task(p.endpoint->address, id, std::move(ctx), sessions));
  return {};
}

async::Task<void> Runtime::command(Command cmd) {
  // Cleared first so that a successful action leaves no notice; the reply is sent whether the
  // action failed or not.
  snapshot.notice.reset();
  Status result = co_await carry_out(cmd.action);
  if (!result.ok()) snapshot.notice = std::string(error::sentence(result.error()));
  cmd.reply.send(result);
}

async::Task<Status> Runtime::carry_out(const Action& action) {
  // Each action is its own coroutine, awaited after the visit. Named: g++ 12
  // destroys a lambda temporary with captures twice inside a co_await.
  auto dispatch = Overloaded{
      [this](const Action::RefreshDiscovery&) { return refresh_discovery(); },
      [this](const Action::ConnectAddress& a) { return connect_address(a); },
      [this](const Action::Connect& a) { return ready(connect(a.id)); },
      [this](const Action::Approve& a) { return ready(approve(a)); },
      [this](const Action::Deny& a) { return ready(deny(a)); },
      [this](const Action::Disconnect& a) { return ready(disconnect(a.id)); },
      [this](const Action::Forget& a) { return block_or_forget(a.id, false); },
      [this](const Action::Block& a) { return block_or_forget(a.id, true); },
      [this](const Action::Sync& a) { return sync(a.enabled); },
      [this](const Action::Settings& a) { return change_settings(a.settings); },
  };
  // The visit only creates the chosen coroutine; its work runs when it is awaited on the next
  // line.
  async::Task<Status> carrying = std::visit(dispatch, action.value);
  co_return co_await std::move(carrying);
}

async::Task<Status> Runtime::refresh_discovery() {
  // The address list is rebuilt before discovery is woken, and the action cannot fail.
  snapshot.local_addresses = local_connection_addresses();
  refresh->notify_one();
  co_return Status{};
}

async::Task<Status> Runtime::connect_address(Action::ConnectAddress a) {
  auto list = discovery::interfaces::eligible();
  if (!list.ok()) co_return list.error();
  auto addr = parse_local_address(a.address, *list);
  if (!addr.ok()) co_return addr.error();
  // The address is parsed before the task limit is checked, so bad text reports an address error
  // even when the task set is full.
  if (tasks.size() >= kTaskLimit) co_return KelmError::InvalidState;
  for (auto& [id, p] : peers)
    if (p.address == addr->octets && (p.view.state == DeviceState::Pairing || p.view.state == DeviceState::Connected))
      co_return KelmError::InvalidState;
  // This dial takes no cancellation token; only the connect_address timing bounds it.
  auto sock = co_await async::connect_within(to_endpoint(*addr), async::timing().connect_address);
  if (!sock) co_return KelmError::ConnectionInterrupted;
  // After a successful dial, a peer matching by its address or its endpoint loses no_reconnect
  // unless it is Blocked. A manual connect therefore lifts an earlier disconnect or deny for that
  // address, but not a block.
  for (auto& [id, p] : peers) {
    bool match = p.address == addr->octets || (p.endpoint && p.endpoint->address == *addr);
    if (match && p.view.state != DeviceState::Blocked) p.no_reconnect = false;
  }
  platform::log::info(kLogTarget, "Connecting by local address");
  spawn_session(std::move(*sock), true);
  co_return Status{};
}

Status Runtime::approve(const Action::Approve& a) {
  auto it = peers.find(a.id);
  if (it == peers.end()) return KelmError::InvalidState;
  auto& p = it->second;
  // The generation and the pairing code must both match what the view shows, and a control channel
  // must exist.
  if (p.view.generation != a.generation || p.view.pairing_code != a.code || !p.control) return KelmError::InvalidState;
  network::session::Control msg{network::session::Control::Approve{a.code}};
  // approved is set only once the message has actually been queued.
  if (p.control->try_send(msg) != async::SendResult::Sent) return KelmError::InvalidState;
  p.view.approved = true;
  return Status{};
}

Status Runtime::deny(const Action::Deny& a) {
  auto it = peers.find(a.id);
  if (it == peers.end() || it->second.view.generation != a.generation) return KelmError::InvalidState;
  auto& p = it->second;
  // no_reconnect is set even when there is no control channel to carry the deny.
  if (p.control) p.control->try_send(network::session::Control{network::session::Control::Deny{}});
  p.no_reconnect = true;
  return Status{};
}

Status Runtime::disconnect(const std::string& id) {
  // Incoming files from this device are invalidated before the lookup, so this happens even for an
  // id that has no peer.
  if (incoming_from_device(id)) invalidate_files();
  auto it = peers.find(id);
  if (it == peers.end()) return KelmError::InvalidState;
  it->second.close();
  it->second.no_reconnect = true;
  return Status{};
}

async::Task<Status> Runtime::block_or_forget(std::string id, bool is_block) {
  if (incoming_from_device(id)) invalidate_files();
  auto it = peers.find(id);
  if (it == peers.end()) co_return KelmError::InvalidState;
  auto& p = it->second;
  // Only a trusted peer can be blocked; forget accepts any known peer.
  if (is_block && !p.view.trusted) co_return KelmError::InvalidState;
  // The peer is closed and kept from reconnecting before the store is written. If the store call
  // fails, both stay in effect while the state and trust shown stay unchanged.
  p.close();
  p.no_reconnect = true;
  auto op = [id, is_block](database::Database& db) { return database::block_or_forget(db, id, is_block); };
  Status stored = co_await store.call(std::move(op));
  if (!stored.ok()) co_return stored;
  if (is_block) {
    p.view.state = DeviceState::Blocked;
  } else {
    p.view.trusted = false;
    // A forgotten peer returns to Discovered only if it has an endpoint and was seen within
    // discovered_expiry; otherwise it becomes Offline.
    bool recent_sighting = p.endpoint && Clock::now() - p.last_seen < async::timing().discovered_expiry;
    p.view.state = recent_sighting ? DeviceState::Discovered : DeviceState::Offline;
  }
  co_return Status{};
}

async::Task<Status> Runtime::sync(bool enabled) {
  auto op = [enabled](database::Database& db) { return db.set_sync(enabled); };
  // The stored value changes first; the snapshot follows only on success.
  Status stored = co_await store.call(std::move(op));
  if (!stored.ok()) co_return stored;
  snapshot.enabled = enabled;
  if (enabled) co_return Status{};
  // When sharing is turned off, the file road ends at once. If switching the clipboard off then
  // fails, the snapshot already shows sharing off, but the watcher flag and the sessions stay as
  // they were.
  invalidate_files();
  Status off = co_await clipboard.set_enabled(false);
  if (!off.ok()) co_return off;
  monitor_active = false;
  for (auto& [id, p] : peers) p.close();
  co_return Status{};
}

async::Task<Status> Runtime::change_settings(database::Settings next) {
  auto previous = snapshot.settings;
  // Only a change of the launch-at-start setting touches the system, and that happens before the
  // store is written.
  bool launch_changed = next.start_with_windows != previous.start_with_windows;
  if (launch_changed) {
    Status launch = startup::set(next.start_with_windows);
    if (!launch.ok()) co_return launch;
  }
  auto op = [next](database::Database& db) { return db.set_settings(next); };
  Status stored = co_await store.call(std::move(op));
  if (!stored.ok()) {
    // If storing fails, the previous launch setting is put back, its result is ignored, and the
    // store's error is returned.
    if (launch_changed) (void)startup::set(previous.start_with_windows);
    co_return stored;
  }
  snapshot.settings = next;
  co_return Status{};
}

}  // namespace kelm::application
