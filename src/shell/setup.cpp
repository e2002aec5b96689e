/*
 * Runs the setup hook. It makes an owner-only data directory and its logs folder, installs the
 * daily log, starts the application runtime and lets the app manage its handle, and may connect to
 * an address given on the command line. It then creates the hidden paste notice window, places it
 * near the primary monitor's lower right corner, installs the tray and starts the snapshot
 * watcher. run() stores the process arguments through set_arguments before it builds the app, and
 * setup reads them back through arguments(); both calls take the same mutex.
 */
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "platform/async/executor.hpp"
#include "platform/log/log.hpp"
#include "shell/languages.hpp"
#include "shell/log_file.hpp"
#include "shell/shell.hpp"

namespace kelm::shell {
namespace {

std::mutex g_args_m;
std::vector<std::string> g_args;

// The notice starts hidden and undecorated, stays above other windows and is neither focused nor
// focusable, so showing it later leaves focus where the user has it; its page is index.html with
// the toast=1 query.
fw::WindowOptions notice_options() {
  fw::WindowOptions o;
  o.label = "paste-notice";
  o.url = "index.html?toast=1";
  o.title = "Tandemquill";
  o.width = 330;
  o.height = 110;
  o.resizable = false;
  o.visible = false;
  o.decorations = false;
  o.always_on_top = true;
  o.focused = false;
  o.focusable = false;
  return o;
}

}  // namespace

void set_arguments(std::vector<std::string> args) {
  std::lock_guard l(g_args_m);
  g_args = std::move(args);
}

const std::vector<std::string>& arguments() {
  std::lock_guard l(g_args_m);
  return g_args;
}

std::optional<std::string> connect_address_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--connect-address") continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::pair<double, double> notice_position(const fw::Monitor& m) {
  // Logical coordinates come from dividing by the scale. For a 1920x1080 monitor at 0,0 with scale
  // 1 this gives 1570,890, so the 330x110 notice ends 20 pixels from the right edge and 80 from
  // the bottom.
  double x = (static_cast<double>(m.width) + static_cast<double>(m.x)) / m.scale - 350;
  double y = (static_cast<double>(m.height) + static_cast<double>(m.y)) / m.scale - 190;
  return {x, y};
}

platform::async::Task<void> connect_from_arguments(std::string address, application::Handle handle) {
  application::Action action{application::Action::ConnectAddress{std::move(address)}};
  // A refused action is only logged as a warning, with the error's sentence as its category, and
  // the task then ends.
  error::Status s = co_await handle.action(std::move(action));
  if (!s.ok())
    platform::log::warning(kTarget, "Address connection could not start",
                           {{"category", platform::log::Display{error::sentence(s.error())}}});
}

fw::Status on_setup(fw::App& app) {
  // Any failure returned from here on ends setup, and whatever later steps would create is never
  // made.
  if (auto failed = localize_app_menu(app)) return failed;

  auto dir = app.data_dir();
  if (!dir) return fw::Failure{"the application data directory is unknown (no home folder)"};
  std::filesystem::path data_dir = *dir;

  // The data directory holds keys and the store: owner only.
  std::error_code ec;
  // Only the parent is made by create_directories. The data directory itself comes from mkdir with
  // mode 0700, so a new one is owner-only; an existing one is accepted through EEXIST and its mode
  // is left unchanged.
  std::filesystem::create_directories(data_dir.parent_path(), ec);
  if (!ec && ::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST)
    ec = std::error_code(errno, std::generic_category());
  if (!ec) std::filesystem::create_directories(data_dir / "logs", ec);
  if (ec) return fw::Failure{"could not create " + (data_dir / "logs").string() + ": " + ec.message()};

  // The log becomes the process-wide sink before the runtime starts, so events from the runtime's
  // start onward can reach the file.
  if (auto failed = logfile::install(data_dir / "logs")) return failed;

  application::Handle handle = application::start(data_dir);
  app.manage(handle);

  if (auto address = connect_address_argument(arguments()))
    platform::async::spawn(connect_from_arguments(*address, handle));

  auto notice = app.create_window(notice_options());
  if (auto* failed = std::get_if<fw::Failure>(&notice)) return *failed;
  fw::Window notice_window = std::get<fw::Window>(notice);

  auto monitor = app.primary_monitor();
  if (auto* failed = std::get_if<fw::Failure>(&monitor)) return *failed;
  if (auto& m = std::get<std::optional<fw::Monitor>>(monitor)) {
    // Without a primary monitor the notice keeps its default place, and a move that fails is
    // ignored.
    auto [x, y] = notice_position(*m);
    (void)notice_window.set_position(x, y);
  }

  // The receiver is taken before the tray is installed, so the first refresh uses the current
  // snapshot. It is then moved into the watcher, which carries later snapshots on.
  auto snapshots = handle.snapshots();
  auto installed = tray::install(app, handle);
  if (auto* failed = std::get_if<fw::Failure>(&installed)) return *failed;
  tray::Controls controls = std::get<tray::Controls>(std::move(installed));
  controls.refresh(snapshots.borrow());

  platform::async::spawn(
      watch_snapshots(app, std::move(controls), notice_window, handle.shutdown_token(), std::move(snapshots)));

  platform::log::info(kTarget, "Tandemquill window initialized");
  return std::nullopt;
}

}  // namespace kelm::shell
