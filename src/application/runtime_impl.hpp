#pragma once

// The actor's own state: included only by the runtime's sources. Everything
// here is read and written by the actor task alone, one event at a time, so
// nothing is locked; the tasks it starts get clones and report on channels.
// A device's states, and which of the methods below move it between them,
// are drawn at devices::DeviceState (devices/devices.hpp).

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "application/runtime.hpp"
#include "clipboard/clipboard.hpp"
#include "database/store.hpp"
#include "files/transport/events.hpp"
#include "files/transport/transport.hpp"
#include "network/session/events.hpp"
#include "network/protocol/recent_ids.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timing.hpp"

namespace kelm::application {

namespace async = platform::async;
using Clock = async::Clock;

inline constexpr std::string_view kLogTarget = "brackenmoor_kelm::application";

// The device's current session attempt, a dial or a session: all that
// Peer::close ends.
struct PeerSession {
  // The session's control channel, present while it pairs or is paired; the
  // runtime queues on it without waiting, and dropping it ends the session.
  std::optional<async::Sender<network::session::Control>> control;
  // The attempt's token, a child of the runtime's; the device's transfers
  // hang below it, so cancelling it ends them too.
  std::optional<async::CancellationToken> session;
  // Ids of clipboard texts sent and not yet acknowledged: a device that lets
  // them pile up is dropped rather than let it hold the others back.
  std::set<std::string> pending;

  // Cancels the token, lets go of the control channel, forgets what was pending.
  void end_session();
};

// How and when the device can be reached: learnt over many attempts and kept
// across them (Peer::close leaves all of it).
struct PeerReach {
  // Where to dial: a trusted device's saved address, discovery's latest
  // sighting, or the session that paired.
  std::optional<discovery::Candidate> endpoint;
  // The TCP peer of the last pairing session (or the saved address at
  // start-up): file channels go there, and a typed address is matched by it.
  std::optional<platform::ip::Ipv4> address;
  // Learnt at pairing, saved in the store after approval: the next start
  // can dial without waiting for discovery.
  std::optional<network::address::SocketAddressV4> reconnect_addr;
  // Last sighting by discovery, or the pairing of our own dial: strangers
  // fade to offline and then go by it.
  Clock::time_point last_seen;
  // No automatic dial before this: the back-off.
  Clock::time_point next_attempt;
  // Dials since the last approved session, at most 5: the back-off's exponent.
  std::uint32_t attempts = 0;
  // The user ended the device's session: no automatic dial and its sessions
  // are refused, until the user connects it again.
  bool no_reconnect = false;
  // The last attempt was dialled by this device: of two crossed attempts,
  // both sides keep the same one by it.
  bool outbound = false;
};

// The runtime's record of one known device.
struct Peer : PeerSession, PeerReach {
  // What the page shows; its generation names the one attempt whose events
  // the runtime still accepts.
  devices::DeviceView view;

  static Peer make(std::string id, std::string name, bool trusted, bool blocked);
  // Ends the current session attempt and resets the session part of the view.
  void close();
};

// "Receiving {n} file(s) · {p}%", the percent capped at 99.
std::string progress_text(std::uint64_t bytes_done, std::uint64_t total_bytes, std::uint64_t file_count);

// The file road's bookkeeping: all file work of the moment is one epoch under
// one files token; a new epoch cancels the old work and forgets it, and an
// event stamped with another epoch finds nothing to change.
struct FileRoad {
  FileRoad(std::filesystem::path cache_dir, async::Sender<files::transport::FileEvent> file_tx,
           async::CancellationToken files)
      : cache_dir(std::move(cache_dir)), file_tx(std::move(file_tx)), files(std::move(files)) {}

  // The data directory's "paste-cache": received selections are staged
  // there, and the cleanups sweep it.
  std::filesystem::path cache_dir;
  // Cloned into every scan, send and receive task: their only way back.
  async::Sender<files::transport::FileEvent> file_tx;
  // The epoch's token, a child of the runtime's, watched by every file task;
  // replaced, never reused, when the files become stale.
  async::CancellationToken files;
  // The epoch's running transfers, each token a child of its device's
  // session token: a peer's refusal or failure cancels one by its key.
  std::map<files::transport::TransferKey, async::CancellationToken> transfers;
  // The local copy of files on offer, once its scan is prepared: a device
  // that connects later is offered it too.
  std::shared_ptr<const files::manifest::Selection> selection;
  // Event id of the incoming offer being received: a repeat of it is ignored,
  // and the hourly cleanup waits for it.
  std::optional<std::string> incoming_offer;
  // (device id, session generation) of that offer: the end of that session,
  // or the user ending that device, fails it.
  std::optional<std::pair<std::string, std::string>> incoming_from;
  // When the snapshot's file status is to be cleared.
  std::optional<Clock::time_point> file_status_until;
  // The epoch's number: file events stamped with another are dropped.
  std::uint64_t files_epoch = 0;
  // The pasteboard's change count at the last local copy of files or accepted
  // offer: received files go on the pasteboard only while it still shows it.
  std::uint32_t change_count = 0;

  // Whether the incoming transfer comes from this device.
  bool incoming_from_device(const std::string& id) const { return incoming_from && incoming_from->first == id; }
  // Whether the selection is being offered under `key`: a cancelled token
  // there no longer counts.
  bool offering(const files::transport::TransferKey& key) const;
  // The transfer's token, taken out of `transfers`; none when it is not there.
  std::optional<async::CancellationToken> take_transfer(const files::transport::TransferKey& key);
  // Forgets the transfers whose tokens were cancelled.
  void forget_cancelled_transfers();
  // Whether a transfer of the epoch may still be running.
  bool busy() const { return !transfers.empty() || incoming_offer; }
  // Cancels the epoch's work and starts the next epoch under a new token,
  // a child of `parent`, with nothing of the old one kept.
  void next_epoch(const async::CancellationToken& parent);
};

struct Runtime : FileRoad {
  // What start-up made; everything else starts empty.
  Runtime(std::shared_ptr<const security::identity::Identity> identity, database::Store store, Snapshot snapshot,
          async::WatchSender<Snapshot> snapshot_tx, async::CancellationToken shutdown,
          std::shared_ptr<async::Notify> refresh, async::Sender<network::session::SessionEvent> session_tx,
          clipboard::Clipboard clipboard, std::filesystem::path cache_dir,
          async::Sender<files::transport::FileEvent> file_tx, SessionRunner sessions)
      : FileRoad(std::move(cache_dir), std::move(file_tx), shutdown.child()),
        identity(std::move(identity)),
        store(std::move(store)),
        snapshot(std::move(snapshot)),
        snapshot_tx(std::move(snapshot_tx)),
        shutdown(shutdown),
        refresh(std::move(refresh)),
        session_tx(std::move(session_tx)),
        clipboard(std::move(clipboard)),
        sessions(std::move(sessions)) {}

  // This device's id, name and keys; shared read-only with discovery, the
  // sessions and the file channels.
  std::shared_ptr<const security::identity::Identity> identity;
  // The store; the sessions hold copies, its own lock serialises them all.
  database::Store store;
  // Every known device by id: the runtime alone decides about devices.
  std::map<std::string, Peer> peers;
  // The working copy that publish compares with the watch and sends.
  Snapshot snapshot;
  // The watch the shell reads; only the runtime writes it while it runs.
  async::WatchSender<Snapshot> snapshot_tx;
  // The runtime's token, root of every session, dial and transfer token.
  async::CancellationToken shutdown;
  // Discovery's restart notification, for the action that looks again.
  std::shared_ptr<async::Notify> refresh;
  // Cloned into every session and dial: their way back.
  async::Sender<network::session::SessionEvent> session_tx;
  // Every session, dial, file and cleanup task; the loop takes the finished
  // ones, and 16 of them admit no new connection.
  async::TaskSet tasks;
  // The clipboard thread's facade: the runtime alone asks it to watch and write.
  clipboard::Clipboard clipboard;
  // Event ids of remote texts and selections put on the pasteboard: a
  // repeat is acknowledged, never applied twice.
  network::protocol::RecentIds recent;
  // The last watching state the clipboard thread accepted; the after-event
  // step tries again while it differs from what it should be.
  bool monitor_active = false;
  // How sessions run (network::session::run, or a test's fake).
  SessionRunner sessions;

  static constexpr std::size_t kTaskLimit = 16;
  static constexpr std::size_t kPeerLimit = 128;

  // Start, stop and the step after every event (start.cpp, loop.cpp).
  void add_trusted(const std::vector<database::TrustedDevice>& trusted);
  async::Task<void> stop();
  // Sharing is on and a device is connected: the clipboard should be watched.
  bool monitor_wanted() const;
  async::Task<void> set_monitor(bool active);
  void publish();

  // User actions (actions.cpp).
  async::Task<void> command(Command cmd);
  async::Task<error::Status> carry_out(const Action& action);
  async::Task<error::Status> refresh_discovery();
  async::Task<error::Status> connect_address(Action::ConnectAddress a);
  error::Status approve(const Action::Approve& a);
  error::Status deny(const Action::Deny& a);
  error::Status disconnect(const std::string& id);
  async::Task<error::Status> block_or_forget(std::string id, bool is_block);
  async::Task<error::Status> sync(bool enabled);
  async::Task<error::Status> change_settings(database::Settings next);
  void spawn_session(boost::asio::ip::tcp::socket stream, bool outbound);
  error::Status connect(const std::string& id);
  void invalidate_files();
  void file_failure();
  void send_file_control(const std::string& device_id, network::protocol::Body body);
  void set_notice(std::string_view text) { snapshot.notice = std::string(text); }

  // Discovery and file events (events.cpp), the tickers (timed.cpp).
  void discovery_event(discovery::DiscoveryEvent e);
  async::Task<void> file_event(files::transport::FileEvent e);
  async::Task<void> hourly();
  void second();

  // Session events (sessions.cpp).
  async::Task<void> session_event(network::session::SessionEvent e);
  void local_copy(const std::string& event_id, const std::string& text);
  // The device whose current session carries `generation`, or null.
  Peer* current_session(const std::string& device_id, const std::string& generation);
  void pairing(network::session::SessionEvent::Pairing ev);
  async::Task<void> approved(const network::session::SessionEvent::Approved& ev);
  async::Task<void> remote_text(network::session::SessionEvent::ClipboardText& ev);
  async::Task<void> file_message(network::session::SessionEvent::File ev);
  async::Task<void> remote_files(std::string device_id, std::string generation,
                                 network::protocol::Body::FileOffer offer);
  void ended(const network::session::SessionEvent::Ended& ev);

  // The file road (files.cpp).
  void local_files(const std::string& event_id, std::uint32_t count, std::vector<std::string> paths);
  void offer_files(const std::string& device_id, std::shared_ptr<const files::manifest::Selection> chosen);
  async::Task<void> received_files(files::transport::FileEvent::Received ev);
  // The file tasks touch no runtime state: they get clones and report on
  // the file-event channel.
  static async::Task<void> scan_task(std::vector<std::string> paths, std::string event_id, std::string device_id,
                                     async::CancellationToken token, async::Sender<files::transport::FileEvent> events,
                                     std::uint64_t epoch);
  static async::Task<void> send_task(files::transport::Source source,
                                     std::shared_ptr<const files::manifest::Selection> selection,
                                     async::CancellationToken token, async::Sender<files::transport::FileEvent> events,
                                     std::uint64_t epoch, files::transport::TransferKey key);
  static async::Task<void> receive_task(files::transport::Destination destination,
                                        network::protocol::Body::FileOffer offer, async::CancellationToken token);
  static async::Task<void> cleanup_task(std::filesystem::path cache_dir, std::vector<std::string> keep);
};

}  // namespace kelm::application
