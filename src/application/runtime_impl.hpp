#pragma once

// The actor's own state: included only by the runtime's sources.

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

// The runtime's record of one known device.
struct Peer {
  devices::DeviceView view;
  std::optional<discovery::Candidate> endpoint;
  Clock::time_point last_seen;
  Clock::time_point next_attempt;
  std::optional<network::address::SocketAddressV4> reconnect_addr;
  std::optional<async::Sender<network::session::Control>> control;
  std::optional<async::CancellationToken> session;
  std::set<std::string> pending;
  std::uint32_t attempts = 0;
  bool no_reconnect = false;
  bool outbound = false;
  std::optional<discovery::interfaces::Ipv4> address;

  static Peer make(std::string id, std::string name, bool trusted, bool blocked);
  // Ends the current session attempt and resets the session part of the view.
  void close();
};

// "Receiving {n} file(s) · {p}%", the percent capped at 99.
std::string progress_text(std::uint64_t bytes_done, std::uint64_t total_bytes, std::uint64_t file_count);

struct Runtime {
  // What start-up made; everything else starts empty.
  Runtime(std::shared_ptr<const security::identity::Identity> identity, database::Store store, Snapshot snapshot,
          async::WatchSender<Snapshot> snapshot_tx, async::CancellationToken shutdown,
          std::shared_ptr<async::Notify> refresh, async::Sender<network::session::SessionEvent> session_tx,
          clipboard::Clipboard clipboard, std::filesystem::path cache_dir,
          async::Sender<files::transport::FileEvent> file_tx, SessionRunner sessions)
      : identity(std::move(identity)),
        store(std::move(store)),
        snapshot(std::move(snapshot)),
        snapshot_tx(std::move(snapshot_tx)),
        shutdown(shutdown),
        refresh(std::move(refresh)),
        session_tx(std::move(session_tx)),
        clipboard(std::move(clipboard)),
        cache_dir(std::move(cache_dir)),
        file_tx(std::move(file_tx)),
        files(shutdown.child()),
        sessions(std::move(sessions)) {}

  std::shared_ptr<const security::identity::Identity> identity;
  database::Store store;
  std::map<std::string, Peer> peers;
  Snapshot snapshot;
  async::WatchSender<Snapshot> snapshot_tx;
  async::CancellationToken shutdown;
  std::shared_ptr<async::Notify> refresh;
  async::Sender<network::session::SessionEvent> session_tx;
  async::TaskSet tasks;
  clipboard::Clipboard clipboard;
  network::protocol::RecentIds recent;
  std::filesystem::path cache_dir;
  async::Sender<files::transport::FileEvent> file_tx;
  async::CancellationToken files;
  std::map<files::transport::TransferKey, async::CancellationToken> transfers;
  std::shared_ptr<const files::manifest::Selection> selection;
  std::optional<std::string> incoming_offer;
  std::optional<std::pair<std::string, std::string>> incoming_from;
  std::optional<Clock::time_point> file_status_until;
  std::uint64_t files_epoch = 0;
  std::uint32_t change_count = 0;
  bool monitor_active = false;

  // Not in the record of the design, but the runtime's own: how sessions run.
  SessionRunner sessions;

  static constexpr std::size_t kTaskLimit = 16;
  static constexpr std::size_t kPeerLimit = 128;

  void publish();
  async::Task<void> command(Command cmd);
  async::Task<error::Status> carry_out(const Action& action);
  // The actions (actions.cpp).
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
  bool incoming_from_device(const std::string& id) const;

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
  void set_notice(std::string_view text) { snapshot.notice = std::string(text); }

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
