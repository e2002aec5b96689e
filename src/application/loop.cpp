// The runtime loop: ten sources polled from a random start, one event
// handled to its end, then the clipboard watcher follows and the snapshot is
// published.

#include <variant>

#include "application/actor.hpp"
#include "platform/async/poll.hpp"
#include "platform/log/log.hpp"
#include "platform/system/overloaded.hpp"

namespace kelm::application {

namespace {

enum class Source { Hourly, Shutdown, Commands, Discovery, Listener, Sessions, Files, Clipboard, Second, Tasks, Count };

struct HourlyTick {};
struct Cancelled {};
struct SecondTick {};
struct TaskFinished {};
using Event = std::variant<HourlyTick, Cancelled, Command, discovery::DiscoveryEvent, AcceptResult,
                           network::session::SessionEvent, files::transport::FileEvent, clipboard::ClipboardEvent,
                           SecondTick, TaskFinished>;

// An event taken from a channel, or nothing (empty or closed: a closed
// channel simply has nothing more to give).
template <class T>
std::optional<Event> take(async::Receiver<T>& rx) {
  if (auto item = rx.try_receive()) return Event{std::move(*item)};
  return std::nullopt;
}

async::Task<void> nothing() { co_return; }

}  // namespace

async::Task<void> Actor::loop() {
  auto wake = std::make_shared<async::Notify>();
  token_.subscribe(wake);
  commands_.subscribe(wake);
  discovery_.subscribe(wake);
  accepted_.subscribe(wake);
  sessions_.subscribe(wake);
  files_.subscribe(wake);
  clipboard_.subscribe(wake);
  rt_->tasks.subscribe(wake);

  auto poll = [this](Source source) -> std::optional<Event> {
    switch (source) {
      case Source::Hourly:
        if (hour_->try_tick()) return HourlyTick{};
        return std::nullopt;
      case Source::Shutdown:
        if (token_.is_cancelled()) return Cancelled{};
        return std::nullopt;
      case Source::Commands: return take(commands_);
      case Source::Discovery: return take(discovery_);
      case Source::Listener: return take(accepted_);
      case Source::Sessions: return take(sessions_);
      case Source::Files: return take(files_);
      case Source::Clipboard: return take(clipboard_);
      case Source::Second:
        if (sec_->try_tick()) return SecondTick{};
        return std::nullopt;
      case Source::Tasks:
        if (auto finished = rt_->tasks.try_take_finished()) {
          // A task that threw is gone like any other; only the log keeps it.
          if (!finished->ok)
            platform::log::warning(kLogTarget, "Runtime task failed", {{"failure", finished->failure}});
          return TaskFinished{};
        }
        return std::nullopt;
      case Source::Count: break;
    }
    return std::nullopt;
  };
  // The tickers are the only sources that become ready without a signal.
  auto next_tick = [this] { return std::min(hour_->deadline(), sec_->deadline()); };

  // Each handler is called from the visit and awaited after it; a handler
  // that does not wait has an empty task. Named: g++ 12 destroys a lambda
  // temporary with captures twice inside a co_await expression.
  auto handle = platform::system::Overloaded{
      [this](HourlyTick&) { return rt_->hourly(); },
      [](Cancelled&) { return nothing(); },
      [this](Command& c) { return rt_->command(std::move(c)); },
      [this](discovery::DiscoveryEvent& e) {
        rt_->discovery_event(std::move(e));
        return nothing();
      },
      [this](AcceptResult& a) {
        if (a) accepted(std::move(*a));  // an accept error is dropped without a trace
        return nothing();
      },
      [this](network::session::SessionEvent& e) { return rt_->session_event(std::move(e)); },
      [this](files::transport::FileEvent& e) { return rt_->file_event(std::move(e)); },
      [this](clipboard::ClipboardEvent& e) { return clipboard_event(std::move(e)); },
      [this](SecondTick&) {
        rt_->second();
        return nothing();
      },
      [](TaskFinished&) { return nothing(); },
  };

  for (;;) {
    Event event = co_await async::next_ready<Source>(*wake, poll, next_tick);
    if (std::holds_alternative<Cancelled>(event)) {
      co_await shutdown();
      co_return;
    }
    async::Task<void> handling = std::visit(handle, event);
    co_await std::move(handling);
    co_await after_event();
    rt_->publish();
  }
}

async::Task<void> Actor::after_event() {
  bool active = rt_->monitor_wanted();
  if (active == rt_->monitor_active) co_return;
  // With nobody left to share with, every file of the moment is stale, and
  // so is what the status line says of it.
  if (!active) rt_->invalidate_files();
  // What the clipboard reported before the switch is of the old state.
  while (clipboard_.try_receive()) {
  }
  auto switching = rt_->set_monitor(active);
  co_await std::move(switching);
}

bool Runtime::monitor_wanted() const {
  if (!snapshot.enabled) return false;
  for (auto& [id, p] : peers)
    if (p.view.state == devices::DeviceState::Connected) return true;
  return false;
}

async::Task<void> Runtime::set_monitor(bool active) {
  auto r = co_await clipboard.set_enabled(active);
  if (r.ok()) {
    monitor_active = active;
    platform::log::info(kLogTarget, "Clipboard monitor state changed", {{"active", active}});
  } else {
    set_notice("Clipboard access is unavailable. Close and reopen Tandemquill.");
  }
}

}  // namespace kelm::application
