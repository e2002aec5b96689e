/*
 * Helpers for the shell tests: window options by label, a way to run a coroutine task on the async
 * runtime with a future that signals its end, and RunningApp, which builds the shell application
 * on a fake backend and runs its event loop on a thread of its own. RunningApp's constructor
 * registers the command, window-event, setup and tray hooks, builds the app and then starts the
 * loop thread. Its destructor requests exit if the loop has not ended and joins the thread. Tests
 * drive it through invoke, wait_ready and wait_exit, each of which gives up after a timeout
 * instead of blocking.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include "platform/async/executor.hpp"
#include "platform/shellfw/fake.hpp"
#include "shell/shell.hpp"

namespace kelm::shell::testing {

namespace fw = platform::shellfw;

// Visible defaults to true; tests pass false for windows, such as the notice, that must start
// hidden.
inline fw::WindowOptions window_named(std::string label, bool visible = true) {
  fw::WindowOptions o;
  o.label = std::move(label);
  o.visible = visible;
  return o;
}

// Runs a task on the async runtime; the future is ready when it has ended.
inline std::future<void> start_task(platform::async::Task<void> task) {
  // The promise is held by a shared_ptr so the wrapper coroutine can keep it after this function
  // returns; set_value is reached only once the awaited task has completed.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  auto wrapper = [](platform::async::Task<void> t,
                    std::shared_ptr<std::promise<void>> p) -> platform::async::Task<void> {
    co_await std::move(t);
    p->set_value();
  };
  platform::async::spawn(wrapper(std::move(task), done));
  return f;
}

// Waits at most limit, ten seconds by default, and reports only readiness, so a task that never
// ends shows up as false.
inline bool ready(std::future<void>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return f.wait_for(limit) == std::future_status::ready;
}

}  // namespace kelm::shell::testing

#include <thread>

#include "platform/pasteboard/memory.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

namespace kelm::shell::testing {

// The shell's hooks on the fake backend, its loop on a thread of its own,
// with a real runtime (inside this program's private network namespace).
class RunningApp {
 public:
  using Setup = std::function<fw::Status(fw::App&)>;

  explicit RunningApp(Setup setup = {}) {
    // The fake backend is made first because the default setup and build both use it and the loop
    // thread runs against it.
    fake = std::make_shared<platform::shellfw::FakeBackend>((dir / "data").string());
    fake->expect_loop();
    // An empty Setup is replaced by one that starts the application on the temporary data folder
    // with the in-memory pasteboard and gives its handle to the app to manage; returning nullopt
    // reports success.
    if (!setup) {
      setup = [this](fw::App& app) -> fw::Status {
        application::StartOptions options;
        options.pasteboard = board->factory();
        app.manage(application::start(dir / "data", std::move(options)));
        return std::nullopt;
      };
    }
    fw::Builder b;
    b.invoke_handler(handle_command)
        .on_window_event(on_window_event)
        .setup(std::move(setup))
        .on_tray_hosts(on_tray_hosts);
    fw::Config config;
    config.product_name = "Tandemquill";
    config.package_name = "brackenmoor-kelm";
    config.windows = {window_named("main")};
    auto built = b.build(std::move(config), fake);
    // build returns a variant; std::get throws unless it holds an Application, so a failed build
    // fails the test inside the constructor.
    application_.emplace(std::get<fw::Application>(std::move(built)));
    app.emplace(application_->handle());
    // The thread runs the event loop until exit and publishes its return code through exit_code,
    // which exit_future reads.
    loop_ = std::thread([this] {
      int code = application_->run([this](fw::App& a, fw::RunEvent& e) { on_run_event(a, e, flags); });
      exit_code.set_value(code);
    });
  }
  ~RunningApp() {
    // Exit is requested only when the loop is still running; join then waits for the loop thread
    // to return.
    if (!exited()) app->exit(0);
    loop_.join();
  }

  // A zero wait makes this a check that never blocks.
  bool exited() { return exit_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (exit_future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    // exit_future is a shared_future, so get can be called again after a first wait_exit.
    return exit_future.get();
  }

  std::pair<bool, std::string> invoke(const std::string& command, const std::string& args = "{}",
                                      const std::string& window = "main") {
    auto f = fake->invoke(window, command, args);
    // A reply that has not come within 20 seconds is reported as {false, "<no reply>"}.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "<no reply>"};
    return f.get();
  }

  bool wait_ready() {
    // True once the app manages a Handle and that handle's snapshot reports the phase "ready".
    return fake->wait_until([this] { return handle() && handle()->snapshot().phase == "ready"; },
                            std::chrono::seconds(20));
  }

  kelm::test::TempDir dir;
  std::shared_ptr<platform::pasteboard::MemoryPasteboard> board = platform::pasteboard::make_memory_pasteboard();
  std::shared_ptr<platform::shellfw::FakeBackend> fake;
  // Empty until the setup hook has registered an application::Handle with manage.
  std::optional<application::Handle> handle() const { return app->state<application::Handle>(); }
  ExitFlags flags;
  std::optional<fw::App> app;
  std::promise<int> exit_code;
  // Declared after exit_code, so the promise already exists when this initializer calls
  // get_future.
  std::shared_future<int> exit_future = exit_code.get_future().share();

 private:
  std::optional<fw::Application> application_;
  std::thread loop_;
};

}  // namespace kelm::shell::testing
