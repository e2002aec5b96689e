#include <random>

#include "shell/shell.hpp"

namespace kelm::shell {

bool handle_snapshot(fw::App& app, tray::Controls& controls, const fw::Window& notice,
                     const application::Snapshot& snapshot) {
  controls.refresh(snapshot);

  bool main_visible = false;
  if (auto main = app.window("main")) {
    auto v = main->is_visible();
    // A failed query counts as visible: the notice stays out of the way.
    main_visible = v.index() == 0 ? std::get<0>(v) : true;
  }
  bool show = snapshot.settings.notifications && !main_visible && snapshot.file_status.has_value();
  (void)(show ? notice.show() : notice.hide());

  std::string json = snapshot.serialize();
  (void)app.emit_to("paste-notice", "kelm-state", json);
  return !app.emit_to("main", "kelm-state", json).has_value();
}

platform::async::Task<void> watch_snapshots(fw::App app, tray::Controls controls, fw::Window notice,
                                            platform::async::CancellationToken token,
                                            platform::async::WatchReceiver<application::Snapshot> snapshots) {
  auto waker = std::make_shared<platform::async::Notify>();
  token.subscribe(waker);
  snapshots.subscribe(waker);
  std::mt19937 coin(std::random_device{}());
  for (;;) {
    enum class Next { Wait, Stop, Handle } next = Next::Wait;
    bool token_first = (coin() & 1) != 0;
    for (int i = 0; i < 2 && next == Next::Wait; ++i) {
      bool poll_token = (i == 0) == token_first;
      if (poll_token) {
        if (token.is_cancelled()) next = Next::Stop;
      } else {
        // Read "publisher gone" before looking for a new value: a value
        // published just before the end is then still seen.
        bool alive = snapshots.sender_alive();
        if (snapshots.has_changed())
          next = Next::Handle;
        else if (!alive)
          next = Next::Stop;
      }
    }
    if (next == Next::Stop) co_return;
    if (next == Next::Wait) {
      co_await waker->wait();
      continue;
    }
    application::Snapshot snap = snapshots.borrow_and_update();
    if (!handle_snapshot(app, controls, notice, snap)) co_return;
  }
}

}  // namespace kelm::shell
