#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "application/runtime.hpp"
#include "platform/async/token.hpp"
#include "platform/async/watch.hpp"
#include "platform/shellfw/shellfw.hpp"
#include "tray/tray.hpp"
#include "updates/updates.hpp"

namespace kelm::shell {

namespace fw = platform::shellfw;

inline constexpr std::string_view kTarget = "brackenmoor_kelm::shell";

// The two exit flags the run hook shares with the stop task.
struct ExitFlags {
  std::shared_ptr<std::atomic<bool>> exit_allowed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_started = std::make_shared<std::atomic<bool>>(false);
};

// The program: takes the single-instance lock, builds the application and
// runs its event loop. Returns (success) only when another copy holds the
// lock; once the loop runs, the process ends inside it. A failure carries
// the text main() prints.
fw::Status run(int argc, char** argv);

// The hooks.
bool handle_command(fw::App& app, fw::Invoke& call);
void on_window_event(fw::App& app, const fw::Window& window, fw::WindowEvent& event);
void on_run_event(fw::App& app, fw::RunEvent& event, const ExitFlags& flags);
// Whether a tray host shows the icon changed: a hidden main window goes to
// the task bar when none does any more.
void on_tray_hosts(fw::App& app, bool shown);
fw::Status on_setup(fw::App& app);

// The stop task: stops the runtime, logs, lets exits through, exits with 0.
platform::async::Task<void> stop_gracefully(application::Handle handle, fw::App app,
                                            std::shared_ptr<std::atomic<bool>> exit_allowed);

// Sends "connect_address" with the text; a refusal is logged as a warning.
platform::async::Task<void> connect_from_arguments(std::string address, application::Handle handle);
// The address following the first "--connect-address", if any.
std::optional<std::string> connect_address_argument(const std::vector<std::string>& args);

// Carries every new snapshot to the tray, the notice window and both pages.
platform::async::Task<void> watch_snapshots(fw::App app, tray::Controls controls, fw::Window notice,
                                            platform::async::CancellationToken token,
                                            platform::async::WatchReceiver<application::Snapshot> snapshots);
// One pass of the watcher for one snapshot; false when the task must end.
platform::async::Task<bool> handle_snapshot(fw::App& app, tray::Controls& controls, const fw::Window& notice,
                                            const application::Snapshot& snapshot);

// The command bodies that run as tasks.
platform::async::Task<std::variant<std::monostate, std::string>> kelm_action(application::Handle handle,
                                                                             application::Action action);
// The update check on the blocking pool; a check that ends without an answer
// fails with "Couldn't check for updates.".
platform::async::Task<updates::Answer> torvel_updates(std::function<updates::Answer()> check = updates::check);

// Where the notice window goes on a monitor (logical pixels).
std::pair<double, double> notice_position(const fw::Monitor& m);

// The process arguments, kept by run() for the setup hook.
void set_arguments(std::vector<std::string> args);
const std::vector<std::string>& arguments();

}  // namespace kelm::shell
