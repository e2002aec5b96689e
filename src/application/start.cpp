// Start-up and stop: application::start with its Handle, the runtime task,
// the actor's start-up sequence and its shutdown.

#include <boost/asio/this_coro.hpp>

#include "application/actor.hpp"
#include "database/bootstrap.hpp"
#include "network/session/session.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/frame_warning.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/log/log.hpp"
#include "platform/pasteboard/system.hpp"

namespace kelm::application {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using error::KelmError;
using error::Status;

Actor::Actor(std::filesystem::path data_dir, async::Receiver<Command> commands,
             async::WatchSender<Snapshot> snapshot_tx, async::CancellationToken token, StartOptions options)
    : data_dir_(std::move(data_dir)),
      options_(std::move(options)),
      token_(std::move(token)),
      snapshot_tx_(std::move(snapshot_tx)),
      commands_(std::move(commands)) {}

KELM_ASIO_FRAME_WARNING_OFF
async::Task<Status> Actor::initialize() {
  auto cache_dir = data_dir_ / "paste-cache";

  // Store, identity and stored state, on the blocking pool.
  std::shared_ptr<platform::keychain::Keychain> keychain = options_.keychain;
  if (!keychain)
    keychain =
        std::make_shared<platform::keychain::FileKeychain>(platform::keychain::FileKeychain::folder_for(data_dir_));
  // Lambdas are named before co_await: GCC 12 destroys a temporary with
  // captures twice when it sits inside a co_await expression.
  auto boot_job = [dir = data_dir_, keychain] { return database::bootstrap(dir, *keychain, default_device_name); };
  auto boot = co_await async::spawn_blocking(std::move(boot_job));
  if (!boot) co_return KelmError::InvalidState;
  if (!boot->ok()) co_return boot->error();
  database::Bootstrap stored = std::move(*boot).value();

  // The clipboard thread.
  auto [clip_tx, clip_rx] = async::channel<clipboard::ClipboardEvent>(256);
  clipboard_ = std::move(clip_rx);
  auto factory = options_.pasteboard ? options_.pasteboard : platform::pasteboard::system_backend();
  auto start_job = [tx = std::move(clip_tx), factory]() mutable {
    return clipboard::macos::Clipboard::start(std::move(tx), factory);
  };
  auto started = co_await async::spawn_blocking(std::move(start_job));
  if (!started || !started->ok()) co_return KelmError::PermissionDenied;
  clipboard::Clipboard clip(std::move(*started).value());

  // Staged transfers older than a day go, except what the pasteboard still
  // points into; a failure only leaves them for the hourly cleanup.
  auto on_board = co_await clip.file_paths();
  if (on_board.ok()) {
    auto cleanup = Runtime::cleanup_task(cache_dir, std::move(on_board).value().paths);
    co_await std::move(cleanup);
  }

  auto [file_tx, file_rx] = async::channel<files::transport::FileEvent>(64);
  auto [session_tx, session_rx] = async::channel<network::session::SessionEvent>(256);
  auto [disc_tx, disc_rx] = async::channel<discovery::DiscoveryEvent>(128);
  files_ = std::move(file_rx);
  sessions_ = std::move(session_rx);
  discovery_ = std::move(disc_rx);

  auto ex = co_await asio::this_coro::executor;
  std::uint16_t port = 0;
  auto bound = bind_listener(ex, port);
  if (!bound) co_return bound.error();
  tcp::acceptor acceptor = std::move(bound).value();

  changed_ = std::make_shared<async::Notify>();
  auto refresh = std::make_shared<async::Notify>();

  Snapshot snap;
  snap.phase = "ready";
  snap.local_name = stored.identity->device_name;
  snap.local_addresses = local_connection_addresses();
  snap.enabled = stored.sync_enabled;
  snap.settings = stored.settings;

  rt_ = std::make_unique<Runtime>(stored.identity, std::move(stored.store), std::move(snap), snapshot_tx_, token_,
                                  refresh, std::move(session_tx), std::move(clip), cache_dir, std::move(file_tx),
                                  options_.sessions ? options_.sessions : SessionRunner(network::session::run));

  rt_->add_trusted(stored.trusted);

  auto [accept_tx, accept_rx] = async::channel<AcceptResult>(1);
  accepted_ = std::move(accept_rx);
  accept_task_.spawn(accept_loop(std::move(acceptor), std::move(accept_tx), token_.child()));

  DiscoveryRunner discovery = options_.discovery ? options_.discovery : discovery_runner();
  discovery_task_.spawn(
      discovery(DiscoveryContext{rt_->identity, std::move(disc_tx), changed_, refresh, token_.child(), port}));

  rt_->publish();

  auto now = async::Clock::now();
  hour_.emplace(async::timing().hourly, now);
  sec_.emplace(async::timing().tick, now);
  hour_->try_tick(now);  // its first tick is taken at once: hourly work starts in an hour

  co_await loop();
  co_return Status{};
}
KELM_ASIO_FRAME_WARNING_ON

async::Task<void> Actor::shutdown() {
  token_.cancel();
  auto stopping = rt_->stop();
  co_await std::move(stopping);
  // g++ 12 miscompiles a co_await in a loop condition: the loops test inside.
  for (async::TaskSet* set : {&discovery_task_, &rt_->tasks, &accept_task_}) {
    for (;;) {
      auto finished = co_await set->join_next();
      if (!finished) break;
    }
  }
  rt_.reset();
}

void Runtime::add_trusted(const std::vector<database::TrustedDevice>& trusted) {
  for (auto& d : trusted) {
    Peer p = Peer::make(d.device_id, d.device_name, true, d.blocked);
    if (!d.blocked) {
      p.view.state = devices::DeviceState::Offline;
      if (d.address) {
        p.endpoint = discovery::Candidate{d.device_id, d.device_name, *d.address};
        p.address = d.address->octets;
      }
    }
    peers.insert_or_assign(d.device_id, std::move(p));
  }
}

async::Task<void> Runtime::stop() {
  // Every session, dial and transfer hangs below the runtime's token, which
  // the actor has cancelled, or below the files token.
  files.cancel();
  for (auto& [id, p] : peers) p.close();
  (void)co_await clipboard.set_enabled(false);
}

namespace {

async::Task<void> runtime_task(std::filesystem::path data_dir, async::Receiver<Command> commands,
                               async::WatchSender<Snapshot> snapshot_tx, async::CancellationToken token,
                               async::WatchSender<bool> stopped, StartOptions options) {
  auto second_tx = snapshot_tx;
  Status result;
  {
    Actor actor(std::move(data_dir), std::move(commands), std::move(snapshot_tx), std::move(token), std::move(options));
    result = co_await actor.initialize();
  }
  if (!result.ok()) {
    Snapshot failed = second_tx.borrow();
    ++failed.revision;
    failed.phase = "error";
    failed.notice = std::string(error::sentence(result.error()));
    second_tx.send(std::move(failed));
    platform::log::error(kLogTarget, "Tandemquill startup stopped",
                         {{"category", platform::log::Display{error::sentence(result.error())}}});
  }
  stopped.send(true);
}

}  // namespace

Handle start(std::filesystem::path data_dir, StartOptions options) {
  auto [cmd_tx, cmd_rx] = async::channel<Command>(32);
  auto [snap_tx, snap_rx] = async::watch<Snapshot>(Snapshot{});
  async::CancellationToken token;
  auto [stop_tx, stop_rx] = async::watch<bool>(false);
  async::spawn(runtime_task(std::move(data_dir), std::move(cmd_rx), std::move(snap_tx), token, std::move(stop_tx),
                            std::move(options)));
  Handle h;
  h.commands_ = std::move(cmd_tx);
  h.snapshots_ = std::move(snap_rx);
  h.shutdown_ = std::move(token);
  h.stopped_ = std::move(stop_rx);
  return h;
}

async::Task<Status> Handle::action(Action action) const {
  auto [tx, rx] = async::oneshot<Status>();
  auto sender = commands_;
  Command cmd{std::move(action), std::move(tx)};  // named: see the note on co_await temporaries above
  // Waits for room for as long as the actor runs: its end closes the channel,
  // which ends this wait with error 9.
  if (!co_await sender.send(std::move(cmd))) co_return KelmError::InvalidState;
  auto answer = co_await rx.receive();
  if (!answer) co_return KelmError::InvalidState;
  co_return *answer;
}

async::Task<void> Handle::stop() const {
  shutdown_.cancel();
  auto rx = stopped_;
  for (;;) {
    if (rx.borrow()) co_return;
    if (!co_await rx.changed()) co_return;
  }
}

}  // namespace kelm::application
