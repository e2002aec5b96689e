#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "application/runtime.hpp"
#include "platform/shellfw/shellfw.hpp"

namespace kelm::tray {

namespace fw = platform::shellfw;

inline constexpr std::string_view kTrayId = "kelm-tray";
inline constexpr std::string_view kOpen = "kelm-open";
inline constexpr std::string_view kSharing = "kelm-sharing";
inline constexpr std::string_view kSettings = "kelm-settings";
inline constexpr std::string_view kHelp = "kelm-help";
inline constexpr std::string_view kExit = "kelm-exit";

// What refresh shows, in English (the catalog keys).
struct Applied {
  std::string label;
  std::string tooltip;
  bool enabled = false;
  bool operator==(const Applied&) const = default;
};
Applied choose(const application::Snapshot& snapshot);

// The tray as the shell keeps it: one owner at a time.
class Controls {
 public:
  Controls(fw::App app) : app_(std::move(app)) {}
  // Hands what changed to the main thread, without waiting.
  void refresh(const application::Snapshot& snapshot);
  const std::optional<Applied>& last_applied() const { return last_; }

 private:
  fw::App app_;
  std::optional<Applied> last_;
};

// Builds the menu and the icon; the menu handler keeps the handle.
std::variant<Controls, fw::Failure> install(fw::App app, application::Handle handle);

// Brings the main window forward; from any thread, without waiting.
void show(const fw::App& app);
void on_menu_event(fw::App& app, const application::Handle& handle, const std::string& id);
void on_icon_event(fw::App& app, const fw::TrayIconEvent& event);
platform::async::Task<void> toggle_sharing(fw::App app, application::Handle handle, bool enabled_at_click);

// The icon: 36 x 36 RGBA, black, the figure in the alpha channel.
std::vector<unsigned char> icon_rgba();
// The figure as an SVG for hosts that draw symbolic icons in their colour.
std::string icon_symbolic_svg();

// The menu and the sharing toggle, for tests of the handlers without a
// runtime: what the sharing item reads and sends.
struct Runtime {
  std::function<application::Snapshot()> snapshot;
  std::function<platform::async::Task<error::Status>(application::Action)> action;
};
void on_menu_event(fw::App& app, const Runtime& runtime, const std::string& id);
platform::async::Task<void> toggle_sharing(fw::App app, Runtime runtime, bool enabled_at_click);

// The tray's native texts in the system's language.
std::string text(std::string_view english);

}  // namespace kelm::tray
