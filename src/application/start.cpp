#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "application/runtime_impl.hpp"
#include "database/bootstrap.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/ticker.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/log/log.hpp"
#include "platform/pasteboard/memory.hpp"
#include "platform/system/fd.hpp"

namespace kelm::application {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using error::KelmError;
using error::Status;
constexpr std::string_view kTarget = "brackenmoor_kelm::application";

namespace {

using AcceptResult = std::optional<tcp::socket>;  // nullopt: an accept error

// The listener's one reader: accepts one connection at a time and hands it to
// the loop. Ends when the token fires; the acceptor closes with it.
async::Task<void> accept_loop(tcp::acceptor acceptor, async::Sender<AcceptResult> out,
                              async::CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal stop;
  auto reg = token.on_cancel([&stop, ex] {
    asio::post(ex, [&stop] { stop.emit(asio::cancellation_type::all); });
  });
  while (!token.is_cancelled()) {
    auto [ec, sock] = co_await acceptor.async_accept(
        asio::bind_cancellation_slot(stop.slot(), asio::as_tuple(asio::use_awaitable)));
    if (token.is_cancelled()) break;
    if (ec) {
      if (!co_await out.send(std::nullopt)) break;
      continue;
    }
    platform::system::set_cloexec(sock.native_handle());
    if (!co_await out.send(std::move(sock))) break;
  }
  // The post above refers to `stop`: let a pending one run before we go.
  reg = {};
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace

std::string progress_text(std::uint64_t bytes_done, std::uint64_t total_bytes, std::uint64_t file_count) {
  unsigned __int128 percent = 0;
  if (total_bytes != 0) {
    percent = static_cast<unsigned __int128>(bytes_done) * 100 / total_bytes;
    if (percent > 99) percent = 99;  // never 100 % before the files are in place
  }
  return "Receiving " + std::to_string(file_count) + (file_count == 1 ? " file" : " files") + " \xc2\xb7 " +
         std::to_string(static_cast<unsigned>(percent)) + "%";
}

namespace {

struct Sources {
  async::Receiver<Command> commands;
  async::Receiver<discovery::DiscoveryEvent> discovery;
  async::Receiver<AcceptResult> accepted;
  async::Receiver<network::session::SessionEvent> sessions;
  async::Receiver<files::transport::FileEvent> files;
  async::Receiver<clipboard::ClipboardEvent> clipboard;
  std::shared_ptr<async::Notify> changed;
  async::TaskSet discovery_task;
  async::TaskSet accept_task;
};

class Actor {
 public:
  Actor(std::filesystem::path data_dir, async::Receiver<Command> commands, async::WatchSender<Snapshot> snapshot_tx,
        async::CancellationToken token, StartOptions options)
      : data_dir_(std::move(data_dir)), options_(std::move(options)), token_(std::move(token)),
        snapshot_tx_(std::move(snapshot_tx)) {
    src_.commands = std::move(commands);
  }

  async::Task<Status> initialize();

 private:
  async::Task<void> loop();
  async::Task<void> shutdown();
  async::Task<void> after_event();
  async::Task<bool> poll(int index);  // true when the source gave an event
  void discovery_event(discovery::DiscoveryEvent e);
  void file_event(files::transport::FileEvent e);
  void accepted(tcp::socket sock);
  async::Task<void> session_event(network::session::SessionEvent e);
  async::Task<void> clipboard_event(clipboard::ClipboardEvent e);
  async::Task<void> hourly();
  void second();

  std::filesystem::path data_dir_;
  StartOptions options_;
  async::CancellationToken token_;
  async::WatchSender<Snapshot> snapshot_tx_;
  Sources src_;
  std::unique_ptr<Runtime> rt_;
  std::optional<async::Ticker> hour_;
  std::optional<async::Ticker> sec_;
  bool stopping_ = false;
};

async::Task<Status> Actor::initialize() {
  auto cache_dir = data_dir_ / "paste-cache";

  // Store, identity and stored state, on the blocking pool.
  std::shared_ptr<platform::keychain::Keychain> keychain = options_.keychain;
  if (!keychain)
    keychain = std::make_shared<platform::keychain::FileKeychain>(
        platform::keychain::FileKeychain::folder_for(data_dir_));
  // Lambdas are named before co_await: GCC 12 destroys a temporary with
  // captures twice when it sits inside a co_await expression.
  auto boot_job = [dir = data_dir_, keychain] { return database::bootstrap(dir, *keychain, default_device_name); };
  auto boot = co_await async::spawn_blocking(std::move(boot_job));
  if (!boot) co_return KelmError::InvalidState;
  if (!boot->ok()) co_return boot->error();
  database::Bootstrap stored = std::move(*boot).value();

  // The clipboard thread.
  auto [clip_tx, clip_rx] = async::channel<clipboard::ClipboardEvent>(256);
  src_.clipboard = std::move(clip_rx);
  auto factory = options_.pasteboard;
  if (!factory) factory = platform::pasteboard::make_memory_pasteboard()->factory();
  auto start_job = [tx = std::move(clip_tx), factory]() mutable {
    return clipboard::macos::Clipboard::start(std::move(tx), factory);
  };
  auto started = co_await async::spawn_blocking(std::move(start_job));
  if (!started || !started->ok()) co_return KelmError::PermissionDenied;
  clipboard::Clipboard clip(std::move(*started).value());

  // Staged transfers older than a day are removed here, keeping what the
  // pasteboard still points into, once the staging cache exists.
  (void)co_await clip.file_paths();

  auto [file_tx, file_rx] = async::channel<files::transport::FileEvent>(64);
  auto [session_tx, session_rx] = async::channel<network::session::SessionEvent>(256);
  auto [disc_tx, disc_rx] = async::channel<discovery::DiscoveryEvent>(128);
  src_.files = std::move(file_rx);
  src_.sessions = std::move(session_rx);
  src_.discovery = std::move(disc_rx);

  // The control listener on every IPv4 address.
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint where(asio::ip::address_v4::any(), 38421);
  acceptor.open(where.protocol(), ec);
  if (!ec) platform::system::set_cloexec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return KelmError::PortUnavailable;
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return KelmError::ConnectionInterrupted;
  std::uint16_t port = local.port();

  src_.changed = std::make_shared<async::Notify>();
  auto refresh = std::make_shared<async::Notify>();

  Snapshot snap;
  snap.phase = "ready";
  snap.local_name = stored.identity->device_name;
  snap.local_addresses = local_connection_addresses();
  snap.enabled = stored.sync_enabled;
  snap.settings = stored.settings;

  rt_ = std::make_unique<Runtime>(Runtime{
      .identity = stored.identity,
      .store = std::move(stored.store),
      .peers = {},
      .snapshot = std::move(snap),
      .snapshot_tx = snapshot_tx_,
      .shutdown = token_,
      .refresh = refresh,
      .session_tx = std::move(session_tx),
      .tasks = {},
      .clipboard = std::move(clip),
      .recent = {},
      .cache_dir = cache_dir,
      .file_tx = std::move(file_tx),
      .files = token_.child(),
      .transfers = {},
      .selection = nullptr,
      .incoming_offer = std::nullopt,
      .incoming_from = std::nullopt,
      .file_status_until = std::nullopt,
      .files_epoch = 0,
      .change_count = 0,
      .monitor_active = false,
      .sessions = options_.sessions,
  });

  for (auto& d : stored.trusted) {
    Peer p = Peer::make(d.device_id, d.device_name, true, d.blocked);
    if (!d.blocked) {
      p.view.state = devices::DeviceState::Offline;
      if (d.address) {
        p.endpoint = discovery::Candidate{d.device_id, d.device_name, *d.address};
        p.address = d.address->octets;
      }
    }
    rt_->peers.insert_or_assign(d.device_id, std::move(p));
  }

  auto [accept_tx, accept_rx] = async::channel<AcceptResult>(1);
  src_.accepted = std::move(accept_rx);
  src_.accept_task.spawn(accept_loop(std::move(acceptor), std::move(accept_tx), token_.child()));

  if (options_.discovery) {
    src_.discovery_task.spawn(options_.discovery(DiscoveryContext{
        rt_->identity, std::move(disc_tx), src_.changed, refresh, token_.child(), port}));
  }

  rt_->publish();

  auto now = async::Clock::now();
  hour_.emplace(async::timing().hourly, now);
  sec_.emplace(async::timing().tick, now);
  hour_->try_tick(now);  // its first tick is taken at once: hourly work starts in an hour

  co_await loop();
  co_return Status{};
}

async::Task<void> Actor::loop() {
  auto wake = std::make_shared<async::Notify>();
  token_.subscribe(wake);
  src_.commands.subscribe(wake);
  src_.discovery.subscribe(wake);
  src_.accepted.subscribe(wake);
  src_.sessions.subscribe(wake);
  src_.files.subscribe(wake);
  src_.clipboard.subscribe(wake);
  rt_->tasks.subscribe(wake);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, 9);

  for (;;) {
    bool disabled[10] = {};
    disabled[9] = rt_->tasks.empty();
    bool handled = false;
    while (!handled) {
      int start = pick(rng);
      for (int k = 0; k < 10 && !handled; ++k) {
        int i = (start + k) % 10;
        if (disabled[i]) continue;
        if (co_await poll(i)) {
          handled = true;
        } else if (i == 2 || i == 3 || i == 5 || i == 6 || i == 7) {
          auto finished = i == 2   ? src_.commands.is_finished()
                          : i == 3 ? src_.discovery.is_finished()
                          : i == 5 ? src_.sessions.is_finished()
                          : i == 6 ? src_.files.is_finished()
                                   : src_.clipboard.is_finished();
          if (finished) disabled[i] = true;
        } else if (i == 9 && rt_->tasks.empty()) {
          disabled[9] = true;
        }
      }
      if (!handled) co_await wake->wait_until(std::min(hour_->deadline(), sec_->deadline()));
    }
    if (stopping_) co_return;
    co_await after_event();
    rt_->publish();
  }
}

async::Task<bool> Actor::poll(int index) {
  switch (index) {
    case 0:
      if (!hour_->try_tick()) co_return false;
      co_await hourly();
      co_return true;
    case 1:
      if (!token_.is_cancelled()) co_return false;
      co_await shutdown();
      stopping_ = true;
      co_return true;
    case 2: {
      auto c = src_.commands.try_receive();
      if (!c) co_return false;
      co_await rt_->command(std::move(*c));
      co_return true;
    }
    case 3: {
      auto e = src_.discovery.try_receive();
      if (!e) co_return false;
      discovery_event(std::move(*e));
      co_return true;
    }
    case 4: {
      auto a = src_.accepted.try_receive();
      if (!a) co_return false;
      if (*a) accepted(std::move(**a));
      co_return true;
    }
    case 5: {
      auto e = src_.sessions.try_receive();
      if (!e) co_return false;
      co_await session_event(std::move(*e));
      co_return true;
    }
    case 6: {
      auto e = src_.files.try_receive();
      if (!e) co_return false;
      file_event(std::move(*e));
      co_return true;
    }
    case 7: {
      auto e = src_.clipboard.try_receive();
      if (!e) co_return false;
      co_await clipboard_event(std::move(*e));
      co_return true;
    }
    case 8:
      if (!sec_->try_tick()) co_return false;
      second();
      co_return true;
    case 9:
      co_return rt_->tasks.try_join_next().has_value();
  }
  co_return false;
}

async::Task<void> Actor::after_event() {
  bool active = rt_->snapshot.enabled;
  if (active) {
    active = false;
    for (auto& [id, p] : rt_->peers)
      if (p.view.state == devices::DeviceState::Connected) active = true;
  }
  if (active == rt_->monitor_active) co_return;
  if (!active) rt_->invalidate_files();
  while (src_.clipboard.try_receive()) {
  }
  auto r = co_await rt_->clipboard.set_enabled(active);
  if (r.ok()) {
    rt_->monitor_active = active;
    platform::log::info(kTarget, "Clipboard monitor state changed", {{"active", active}});
  } else {
    rt_->set_notice("Clipboard access is unavailable. Close and reopen Tandemquill.");
  }
}

async::Task<void> Actor::hourly() {
  for (auto it = rt_->transfers.begin(); it != rt_->transfers.end();)
    it = it->second.is_cancelled() ? rt_->transfers.erase(it) : std::next(it);
  if (!rt_->transfers.empty() || rt_->incoming_offer) co_return;
  auto paths = co_await rt_->clipboard.file_paths();
  if (!paths.ok()) co_return;
  // The hourly cache cleanup task is spawned here once the staging cache exists.
}

void Actor::second() {
  auto now = async::Clock::now();
  auto& t = async::timing();
  if (rt_->file_status_until && now >= *rt_->file_status_until) {
    rt_->snapshot.file_status.reset();
    rt_->file_status_until.reset();
  }
  if (rt_->clipboard.take_dropped())
    rt_->set_notice("Copies arrived faster than Tandemquill could send them. Copy the text you need again.");
  using devices::DeviceState;
  for (auto it = rt_->peers.begin(); it != rt_->peers.end();) {
    auto& p = it->second;
    bool stale = !p.view.trusted && now - p.last_seen >= t.stranger_expiry &&
                 p.view.state != DeviceState::Pairing && p.view.state != DeviceState::Connected;
    if (stale) {
      // A dial still running for a device that is gone would only waste work.
      if (p.session) p.session->cancel();
      it = rt_->peers.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, p] : rt_->peers)
    if (p.view.state == DeviceState::Discovered && now - p.last_seen >= t.discovered_expiry)
      p.view.state = DeviceState::Offline;
  if (rt_->snapshot.settings.reconnect) {
    std::vector<std::string> due;
    for (auto& [id, p] : rt_->peers)
      if (p.view.trusted && !p.no_reconnect &&
          (p.view.state == DeviceState::Offline || p.view.state == DeviceState::Discovered) && p.endpoint &&
          p.next_attempt <= now)
        due.push_back(id);
    for (auto& id : due) (void)rt_->connect(id);
  }
}

void Actor::discovery_event(discovery::DiscoveryEvent e) {
  using devices::DeviceState;
  if (auto* found = std::get_if<discovery::DiscoveryEvent::Found>(&e.value)) {
    auto& c = found->candidate;
    auto it = rt_->peers.find(c.device_id);
    if (it == rt_->peers.end()) {
      if (rt_->peers.size() >= Runtime::kPeerLimit) return;
      platform::log::info(kTarget, "Nearby peer discovered");
      it = rt_->peers.emplace(c.device_id, Peer::make(c.device_id, c.device_name, false, false)).first;
    }
    auto& p = it->second;
    if (!p.view.trusted) p.view.name = c.device_name;
    p.endpoint = c;
    p.last_seen = async::Clock::now();
    if (p.view.state == DeviceState::Offline && !p.view.trusted) p.view.state = DeviceState::Discovered;
  } else if (std::holds_alternative<discovery::DiscoveryEvent::NetworkChanged>(e.value)) {
    rt_->snapshot.local_addresses = local_connection_addresses();
    for (auto& [id, p] : rt_->peers) {
      p.close();
      if (!p.view.trusted) p.endpoint.reset();
    }
  } else {
    rt_->set_notice(
        "Nearby discovery is limited. Use the same private Wi-Fi or Ethernet network and allow Tandemquill "
        "local-network access.");
  }
}

void Actor::file_event(files::transport::FileEvent e) {
  using files::transport::FileEvent;
  if (e.epoch() != rt_->files_epoch) return;
  if (auto* failed = std::get_if<FileEvent::Failed>(&e.value)) {
    rt_->transfers.erase(failed->key);
    rt_->file_failure();
    return;
  }
  if (!rt_->snapshot.enabled) return;
  if (auto* progress = std::get_if<FileEvent::Progress>(&e.value)) {
    rt_->snapshot.file_status = progress_text(progress->bytes_done, progress->total_bytes, progress->file_count);
    rt_->file_status_until = async::Clock::now() + async::timing().status_progress;
  } else if (auto* prepared = std::get_if<FileEvent::Prepared>(&e.value)) {
    if (!prepared->result.ok()) {
      rt_->file_failure();
      return;
    }
    rt_->selection = prepared->result.value();
    // Offering the selection to each connected device joins with the file channel.
  }
  // Received selections are put on the pasteboard once the staging cache exists.
}

void Actor::accepted(tcp::socket sock) {
  namespace ifs = discovery::interfaces;
  if (rt_->tasks.size() >= Runtime::kTaskLimit) return;
  boost::system::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (ec || !remote.address().is_v4()) return;
  auto list = ifs::eligible();
  if (!list.ok() || list->empty()) return;
  auto bytes = remote.address().to_v4().to_bytes();
  ifs::Ipv4 ip{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (!ifs::is_private(ip)) return;
  for (auto& i : *list) {
    if (i.same_subnet(ip) && i.address != ip) {
      rt_->spawn_session(std::move(sock), false);
      return;
    }
  }
}

async::Task<void> Actor::session_event(network::session::SessionEvent e) {
  co_await rt_->session_event(std::move(e));
}

async::Task<void> Actor::clipboard_event(clipboard::ClipboardEvent e) {
  using clipboard::ClipboardEvent;
  if (std::holds_alternative<ClipboardEvent::NetworkChanged>(e.value)) {
    src_.changed->notify_one();
  } else if (std::holds_alternative<ClipboardEvent::Unreadable>(e.value)) {
    rt_->set_notice("Tandemquill could not read that copy. Try copying again. Text must be 32 KB or less.");
  } else if (auto* text = std::get_if<ClipboardEvent::Text>(&e.value)) {
    rt_->local_copy(text->id, text->text);
  } else if (std::holds_alternative<ClipboardEvent::Changed>(e.value)) {
    rt_->invalidate_files();
  }
  // Local file lists are scanned and offered once the file channel exists.
  co_return;
}

async::Task<void> Actor::shutdown() {
  token_.cancel();
  rt_->files.cancel();
  for (auto& [id, p] : rt_->peers) p.close();
  (void)co_await rt_->clipboard.set_enabled(false);
  // g++ 12 miscompiles a co_await in a loop condition: the loops test inside.
  for (async::TaskSet* set : {&src_.discovery_task, &rt_->tasks, &src_.accept_task}) {
    for (;;) {
      auto finished = co_await set->join_next();
      if (!finished) break;
    }
  }
  rt_.reset();
}

async::Task<void> runtime_task(std::filesystem::path data_dir, async::Receiver<Command> commands,
                               async::WatchSender<Snapshot> snapshot_tx, async::CancellationToken token,
                               async::WatchSender<bool> stopped, StartOptions options) {
  auto second_tx = snapshot_tx;
  Status result;
  {
    Actor actor(std::move(data_dir), std::move(commands), std::move(snapshot_tx), std::move(token),
                std::move(options));
    result = co_await actor.initialize();
  }
  if (!result.ok()) {
    Snapshot failed = second_tx.borrow();
    ++failed.revision;
    failed.phase = "error";
    failed.notice = std::string(error::sentence(result.error()));
    second_tx.send(std::move(failed));
    platform::log::error(kTarget, "Tandemquill startup stopped", {{"category", error::sentence(result.error())}});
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
