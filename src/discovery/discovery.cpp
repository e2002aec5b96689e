#include "discovery/discovery.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "discovery/mdns.hpp"
#include "discovery/udp.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/cancellable.hpp"
#include "platform/async/frame_warning.hpp"
#include "platform/async/poll.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timing.hpp"
#include "platform/log/log.hpp"

namespace kelm::discovery {
namespace {

namespace async = platform::async;
namespace log = platform::log;

// What the supervisor waits on between generations. The two notifications
// are carried into flags by relays, so the supervisor waits on one wake-up
// and never races two waits (a lost race would swallow a signal).
struct Signals {
  std::atomic<bool> changed{false};
  std::atomic<bool> restart{false};
  std::atomic<bool> stopping{false};
  std::shared_ptr<async::Notify> wake = std::make_shared<async::Notify>();
};

// Moves every signal of `source` into `flag` (several signals before the
// supervisor looks count once, as with the notification itself). Ends on
// the first signal after `stopping` is set.
async::Task<void> relay(std::shared_ptr<async::Notify> source, std::shared_ptr<Signals> signals,
                        std::atomic<bool> Signals::*flag) {
  for (;;) {
    co_await source->wait();
    if (signals->stopping.load()) co_return;
    ((*signals).*flag).store(true);
    signals->wake->notify_one();
  }
}

enum class Wake { Cancelled, Changed, Restart };

// The first of cancellation, an interface change and a restart request,
// polled from a random start on every wake-up.
async::Task<Wake> next_wake(const async::CancellationToken& token, Signals& signals) {
  enum class Source { Token, Changed, Restart, Count };
  auto poll = [&](Source source) -> std::optional<Wake> {
    switch (source) {
      case Source::Token:
        if (token.is_cancelled()) return Wake::Cancelled;
        return std::nullopt;
      case Source::Changed:
        if (signals.changed.exchange(false)) return Wake::Changed;
        return std::nullopt;
      case Source::Restart:
        if (signals.restart.exchange(false)) return Wake::Restart;
        return std::nullopt;
      case Source::Count: break;
    }
    return std::nullopt;
  };
  co_return co_await async::next_ready<Source>(*signals.wake, poll);
}

// A task's result and failures are its own business: it reports them itself.
async::Task<void> without_result(async::Task<error::Status> task) { (void)co_await std::move(task); }

async::Task<void> join_all(async::TaskSet& set) {
  for (;;) {
    auto finished = co_await set.join_next();
    if (!finished) co_return;
  }
}

bool coin() { return async::random_start(2) == 0; }

}  // namespace

Options::Options() : udp(run_udp), mdns(run_mdns) {}

async::Task<bool> deliver(EventSender& sender, async::CancellationToken token, DiscoveryEvent event) {
  // With room in the channel and the token fired, either may win.
  if (token.is_cancelled() && coin()) co_return false;
  co_return co_await async::send_unless_cancelled(sender, std::move(event), token);
}

KELM_ASIO_FRAME_WARNING_OFF
async::Task<void> run(IdentityRef identity, EventSender sender, std::shared_ptr<async::Notify> changed,
                      std::shared_ptr<async::Notify> restart, async::CancellationToken token, std::uint16_t port,
                      Options options) {
  if (!changed) changed = std::make_shared<async::Notify>();
  if (!restart) restart = std::make_shared<async::Notify>();
  const async::Timing& timing = async::timing();

  std::optional<interfaces::InterfaceNotifications> watcher;
  auto started = interfaces::InterfaceNotifications::start(
      changed, std::chrono::duration_cast<std::chrono::milliseconds>(timing.network_poll));
  if (started) {
    watcher.emplace(std::move(started).value());
  } else {
    DiscoveryEvent limited{DiscoveryEvent::Limited{}};
    (void)co_await deliver(sender, token, std::move(limited));
  }

  auto signals = std::make_shared<Signals>();
  token.subscribe(signals->wake);
  async::TaskSet relays;
  relays.spawn(relay(changed, signals, &Signals::changed));
  relays.spawn(relay(restart, signals, &Signals::restart));
  for (;;) {
    auto read = interfaces::eligible();
    std::vector<interfaces::LanInterface> list;
    if (read) list = std::move(read).value();
    log::info(kLogTarget, "Starting nearby discovery", {{"interface_count", list.size()}});

    auto generation = token.child();
    // One set per task, so the DNS-SD task is awaited before the UDP task.
    async::TaskSet mdns_task;
    async::TaskSet udp_task;
    if (options.mdns) mdns_task.spawn(without_result(options.mdns(identity, list, sender, generation, port)));
    if (options.udp) udp_task.spawn(without_result(options.udp(identity, list, sender, generation, port)));

    Wake why = co_await next_wake(token, *signals);
    if (why == Wake::Changed) {
      // Queued while the old tasks still run, so Found events of the old
      // network may follow it.
      DiscoveryEvent network_changed{DiscoveryEvent::NetworkChanged{}};
      (void)co_await deliver(sender, token, std::move(network_changed));
    }
    generation.cancel();
    co_await join_all(mdns_task);
    co_await join_all(udp_task);
    if (token.is_cancelled()) break;
    co_await async::sleep_unless_cancelled(timing.discovery_restart, token);
    if (token.is_cancelled()) break;
  }

  signals->stopping.store(true);
  changed->notify_one();
  restart->notify_one();
  co_await join_all(relays);

  // Joining the watcher can take a whole polling cycle: not on a worker thread.
  if (watcher) {
    auto stop_watcher = [w = std::move(watcher)]() mutable { w.reset(); };
    (void)co_await async::spawn_blocking(std::move(stop_watcher));
  }
}
KELM_ASIO_FRAME_WARNING_ON

}  // namespace kelm::discovery
