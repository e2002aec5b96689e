// The runtime's two tickers: the hourly cleanup and the one-second
// housekeeping of file status, strangers and reconnection.

#include "application/runtime_impl.hpp"

namespace kelm::application {

async::Task<void> Runtime::hourly() {
  forget_cancelled_transfers();
  if (busy()) co_return;  // a running transfer may still be writing into the cache
  auto paths = co_await clipboard.file_paths();
  if (!paths.ok()) co_return;
  // The loop does not wait for the cleanup; its outcome is of no use here.
  tasks.spawn(cleanup_task(cache_dir, std::move(paths).value().paths));
}

void Runtime::second() {
  auto now = async::Clock::now();
  auto& t = async::timing();
  if (file_status_until && now >= *file_status_until) {
    snapshot.file_status.reset();
    file_status_until.reset();
  }
  if (clipboard.take_dropped())
    set_notice("Copies arrived faster than Tandemquill could send them. Copy the text you need again.");
  using devices::DeviceState;
  for (auto it = peers.begin(); it != peers.end();) {
    auto& p = it->second;
    bool stale = !p.view.trusted && now - p.last_seen >= t.stranger_expiry && p.view.state != DeviceState::Pairing &&
                 p.view.state != DeviceState::Connected;
    if (stale) {
      // Only the record goes: a dial or session still running ends by its
      // own limits, and one that pairs brings its device back.
      it = peers.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, p] : peers)
    if (p.view.state == DeviceState::Discovered && now - p.last_seen >= t.discovered_expiry)
      p.view.state = DeviceState::Offline;
  if (snapshot.settings.reconnect) {
    std::vector<std::string> due;
    for (auto& [id, p] : peers)
      if (p.view.trusted && !p.no_reconnect &&
          (p.view.state == DeviceState::Offline || p.view.state == DeviceState::Discovered) && p.endpoint &&
          p.next_attempt <= now)
        due.push_back(id);
    for (auto& id : due) (void)connect(id);
  }
}

}  // namespace kelm::application
