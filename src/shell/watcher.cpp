#include "platform/async/poll.hpp"
#include "shell/shell.hpp"

namespace kelm::shell {

platform::async::Task<bool> handle_snapshot(fw::App& app, tray::Controls& controls, const fw::Window& notice,
                                            const application::Snapshot& snapshot) {
  // The tray's updates, the notice window's request and both emissions are
  // handed to the main thread in this order; only the visibility answer is
  // waited for, without holding the worker.
  controls.refresh(snapshot);

  auto main_visible = [app] {
    auto main = app.window("main");
    if (!main) return false;
    auto v = main->is_visible();
    // A failed query counts as visible: the notice stays out of the way.
    return v.index() == 0 ? std::get<0>(v) : true;
  };
  const bool visible = co_await app.ask_main(std::move(main_visible));
  const bool show = snapshot.settings.notifications && !visible && snapshot.file_status.has_value();
  app.post_main([notice, show] { (void)(show ? notice.show() : notice.hide()); });

  std::string json = snapshot.serialize();
  (void)app.emit_to("paste-notice", "kelm-state", json);
  co_return !app.emit_to("main", "kelm-state", json).has_value();
}

platform::async::Task<void> watch_snapshots(fw::App app, tray::Controls controls, fw::Window notice,
                                            platform::async::CancellationToken token,
                                            platform::async::WatchReceiver<application::Snapshot> snapshots) {
  auto waker = std::make_shared<platform::async::Notify>();
  token.subscribe(waker);
  snapshots.subscribe(waker);
  enum class Source { Token, Snapshots, Count };
  enum class Next { Stop, Handle };
  auto poll = [&](Source source) -> std::optional<Next> {
    switch (source) {
      case Source::Token:
        if (token.is_cancelled()) return Next::Stop;
        return std::nullopt;
      case Source::Snapshots: {
        // Read "publisher gone" before looking for a new value: a value
        // published just before the end is then still seen.
        const bool alive = snapshots.sender_alive();
        if (snapshots.has_changed()) return Next::Handle;
        if (!alive) return Next::Stop;
        return std::nullopt;
      }
      case Source::Count: break;
    }
    return std::nullopt;
  };
  for (;;) {
    const Next next = co_await platform::async::next_ready<Source>(*waker, poll);
    if (next == Next::Stop) co_return;
    application::Snapshot snap = snapshots.borrow_and_update();
    const bool go_on = co_await handle_snapshot(app, controls, notice, snap);
    if (!go_on) co_return;
  }
}

}  // namespace kelm::shell
