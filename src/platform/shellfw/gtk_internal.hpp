#pragma once

// Shared between the GTK backend's files; GTK and WebKit headers stay here
// and in the .cpp files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shellfw/menu.hpp"
#include "platform/shellfw/shellfw.hpp"

namespace kelm::platform::shellfw::gtk {

inline constexpr const char* kScheme = "kelm";
inline constexpr std::string_view kLogTarget = "brackenmoor_kelm::platform::shellfw";

class GtkBackend;
class Tray;

struct WindowRecord {
  GtkBackend* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* menubar = nullptr;  // only in windows with a frame
  std::string uri;               // the page it was made with
  // Where the window was and its size when it was hidden: shown again, it
  // comes back there instead of where the window manager would place it.
  std::optional<GdkRectangle> placed;
  // When its page's web process ended and the page was loaded again.
  std::deque<std::chrono::steady_clock::time_point> reloads;
  bool reloads_given_up = false;
};

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(std::string identifier);
  ~GtkBackend() override;

  int run(const Config& config, Loop loop) override;
  void quit(int code) override;
  void post_main(std::function<void()> f) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  std::optional<std::string> data_dir() override;
  Status create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) override { return windows_.count(label) > 0; }
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status iconify(const std::string& label) override;
  Status focus(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) override;
  Status set_position(const std::string& label, double x, double y) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Status emit(const std::string& label, const std::string& event, const std::string& payload_json) override;
  Status create_tray(const TraySpec& spec, App app) override;
  Status set_tray_item_text(const std::string& id, const std::string& text) override;
  Status set_tray_item_enabled(const std::string& id, bool enabled) override;
  Status set_tray_tooltip(const std::string& text) override;
  bool tray_shown() override;
  std::optional<std::vector<MenuEntry>> app_menu() override;
  Result<std::vector<MenuEntry>> submenu_items(const std::string& id) override;
  Result<std::string> menu_text(const std::string& id) override;
  Status set_menu_text(const std::string& id, const std::string& text) override;

  // Used by the signal handlers.
  const Config& config() const { return config_; }
  Loop& loop() { return loop_; }
  void window_closed(const std::string& label);
  void hide_window(WindowRecord* rec);
  void web_process_ended(WindowRecord* rec, WebKitWebProcessTerminationReason reason);
  void tray_hosts_changed();
  void tray_chosen(const std::string& id);
  void tray_icon_event(const TrayIconEvent& event);
  void menu_chosen(const std::string& id, const std::string& window_label);
  void show_about(WindowRecord* parent);
  GtkWidget* build_menubar(const std::string& window_label);
  WindowRecord* find(const std::string& label);

 private:
  std::string identifier_;
  std::thread::id main_;
  Config config_;
  Loop loop_;
  int exit_code_ = 0;
  std::atomic<bool> quitting_{false};
  std::map<std::string, std::unique_ptr<WindowRecord>> windows_;
  WebKitWebView* first_view_ = nullptr;
  GdkPixbuf* default_icon_ = nullptr;  // the configuration's window icon
  // Tray
  std::shared_ptr<Tray> tray_;
  std::optional<TraySpec> tray_spec_;
  std::optional<App::Weak> tray_app_;
  bool tray_reported_shown_ = false;  // what the loop was last told
  // Application menu
  std::vector<MenuNode> menu_;
  std::map<std::string, std::vector<GtkWidget*>> menu_widgets_;
};

// Once, after GDK has opened its display: when the X display is lost, a
// line says so on standard error and in the log before the process ends.
void report_display_loss();

// Main thread: calls `script` as an async function of the page in window
// `label`, its string arguments by name; `done` gets the string it returns,
// or an envelope saying there was no answer.
void run_in_page(Backend& backend, const std::string& label, const char* script,
                 const std::vector<std::pair<std::string, std::string>>& args, std::function<void(std::string)> done);

}  // namespace kelm::platform::shellfw::gtk
