// The runtime's two tickers: the hourly cleanup and the one-second
// housekeeping of file status, strangers and reconnection.

#include "application/actor.hpp"

namespace kelm::application {

async::Task<void> Actor::hourly() {
  for (auto it = rt_->transfers.begin(); it != rt_->transfers.end();)
    it = it->second.is_cancelled() ? rt_->transfers.erase(it) : std::next(it);
  if (!rt_->transfers.empty() || rt_->incoming_offer) co_return;
  auto paths = co_await rt_->clipboard.file_paths();
  if (!paths.ok()) co_return;
  // The loop does not wait for the cleanup; its outcome is of no use here.
  rt_->tasks.spawn(Runtime::cleanup_task(rt_->cache_dir, std::move(paths).value().paths));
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
    bool stale = !p.view.trusted && now - p.last_seen >= t.stranger_expiry && p.view.state != DeviceState::Pairing &&
                 p.view.state != DeviceState::Connected;
    if (stale) {
      // Only the record goes: a dial or session still running ends by its
      // own limits, and one that pairs brings its device back.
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

}  // namespace kelm::application
