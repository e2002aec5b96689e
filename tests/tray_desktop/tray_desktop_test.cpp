// The tray of the real program on real hosts under Xvfb with openbox: a
// StatusNotifier host and watcher (xfce4-panel's systray) on a session bus
// the test starts, an XEmbed tray (trayer), and no tray at all.

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "desktop/xvfb.hpp"
#include "e2e/netns.hpp"
#include "i18n/i18n.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib defines None, Bool, Status and more as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

// The program binds its port and looks for peers: in a namespace of this
// test program's own, where the X servers and buses below live as well.
static auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new kelm::test::PrivateNetwork("10.77.0.1/32"));

namespace kelm::testing::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kDash = "\xE2\x80\x94";

// Child has no assignment: ends what the slot held, then takes c.
void put(std::optional<Child>& slot, std::optional<Child> c) {
  slot.reset();
  if (c) slot.emplace(std::move(*c));
}

// One desktop: its X server, window manager and folders.
struct Desk {
  kelm::test::TempDir home;
  std::optional<Xvfb> x = Xvfb::start();
  std::optional<Child> wm;
  std::string bus;  // the session bus address, when one runs

  Desk() {
    for (auto d : {"run", "tmp", "config"}) fs::create_directories(home / d);
    ::chmod((home / "run").c_str(), 0700);
    if (x) put(wm, Child::spawn({"/usr/bin/env", "DISPLAY=" + x->display(), "/usr/bin/openbox"}));
  }
  std::string path(const std::string& rel) const { return (home / rel).string(); }
  std::vector<std::string> env() const {
    auto e = program_env(home.path().string(), x->display());
    if (!bus.empty()) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);  // the later one counts
    return e;
  }
  std::string shell_env() const {
    return "DISPLAY=" + x->display() + " DBUS_SESSION_BUS_ADDRESS=" + (bus.empty() ? "unix:path=/nonexistent" : bus);
  }
  std::string run(const std::string& command) const { return output_of(shell_env() + " " + command + " 2>&1"); }

  // A session bus of this desktop's own; services it starts get our folders.
  std::optional<Child> start_bus() {
    bus = "unix:path=" + path("bus");
    auto argv = env();
    argv.insert(argv.end(), {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus, "--print-address=1"});
    auto d = Child::spawn(argv);
    if (!d || !eventually([&] { return d->output().find("unix:path=") != std::string::npos; }, 10s))
      return std::nullopt;
    return d;
  }

  // Screenshot of a part of the screen, kept beside the other screenshots.
  void shot(const std::string& name, const std::string& geometry) const {
    const std::string file = std::string(KELM_BINARY_DIR) + "/" + name;
    EXPECT_EQ(std::system(("xwd -root -silent -display " + x->display() + " | convert xwd:- -crop " + geometry +
                           " +repage " + file)
                              .c_str()),
              0);
    EXPECT_TRUE(fs::exists(file));
  }
};

// The main window's X id, once it is mapped (the tray icon has the same
// title, but a class of its own).
std::optional<unsigned long> main_window(const Desk& d) {
  std::optional<unsigned long> id;
  eventually(
      [&] {
        auto mains = shown_main_windows(d.x->display());
        if (mains.empty()) return false;
        id = std::stoul(mains.front());
        return true;
      },
      60s);
  return id;
}

// Mapped and viewable: shown, neither hidden nor minimised.
bool visible(const Desk& d, unsigned long id) {
  return d.run("xwininfo -id " + std::to_string(id)).find("Map State: IsViewable") != std::string::npos;
}

std::string wm_state(const Desk& d, unsigned long id) { return d.run("xprop -id " + std::to_string(id) + " WM_STATE"); }

bool iconic(const Desk& d, unsigned long id) { return wm_state(d, id).find("Iconic") != std::string::npos; }

// Whether the window manager lists the window (task bars and window lists
// show what it lists).
bool listed(const Desk& d, unsigned long id) {
  std::ostringstream hex;
  hex << "0x" << std::hex << id;
  std::string list = d.run("xprop -root _NET_CLIENT_LIST");
  while (!list.empty() && std::isspace(static_cast<unsigned char>(list.back()))) list.pop_back();
  list += ",";
  return list.find(" " + hex.str() + ",") != std::string::npos;
}

// Where the window is on the screen and its size, as "X,Y WxH".
std::string placement(const Desk& d, unsigned long id) {
  std::string info = d.run("xwininfo -id " + std::to_string(id));
  int x = 0, y = 0, w = 0, h = 0;
  auto value = [&](const char* key, int& to) {
    auto at = info.find(key);
    return at != std::string::npos && std::sscanf(info.c_str() + at + std::strlen(key), " %d", &to) == 1;
  };
  if (!value("Absolute upper-left X:", x) || !value("Absolute upper-left Y:", y) || !value("Width:", w) ||
      !value("Height:", h))
    return "unknown: " + info;
  return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
}

// What a window manager sends when the user clicks the close button.
void request_close(const Desk& d, unsigned long id) {
  Display* x = XOpenDisplay(d.x->display().c_str());
  ASSERT_TRUE(x);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = id;
  e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, id, False, NoEventMask, &e);
  XFlush(x);
  XCloseDisplay(x);
}

// A click at (x, y), its press and release sent to the server at once. A
// menu opened on the press takes a release more than half a second later
// as the end of a drag and closes; with two requests of their own (as
// xdotool sends them), a test program descheduled in between under load
// would see no menu.
void click(const Desk& d, int x, int y, unsigned button) {
  Display* x11 = XOpenDisplay(d.x->display().c_str());
  ASSERT_TRUE(x11);
  XTestFakeMotionEvent(x11, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(x11, button, True, CurrentTime);
  XTestFakeButtonEvent(x11, button, False, CurrentTime);
  XSync(x11, False);
  XCloseDisplay(x11);
}

// Whether a popup menu is mapped on the screen.
bool menu_shown(const Desk& d) {
  std::istringstream tree(d.run("xwininfo -root -children"));
  static const std::regex child(R"(^\s+(0x[0-9a-f]+) )");
  for (std::string line; std::getline(tree, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, child)) continue;
    const std::string id = m[1];
    if (d.run("xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_POPUP_MENU") == std::string::npos)
      continue;
    if (d.run("xwininfo -id " + id).find("Map State: IsViewable") != std::string::npos) return true;
  }
  return false;
}

std::string day_log(const Desk& d) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(d.home / "data/com.brackenmoor.kelm/logs", ec)) return read_file(e.path());
  return {};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// --- the StatusNotifier side, read with gdbus as any host would

// The first quoted text after `key` in gdbus's printed value ('...' or "...").
std::optional<std::string> quoted_after(const std::string& text, const std::string& key) {
  static const std::regex q(R"re((?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"))re");
  auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::smatch m;
  std::string rest = text.substr(at + key.size());
  if (!std::regex_search(rest, m, q)) return std::nullopt;
  return m[1].matched ? m[1].str() : m[2].str();
}

std::optional<std::string> registered_item(const Desk& d) {
  std::string out = d.run(
      "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher --method "
      "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
  std::smatch m;
  static const std::regex item(R"((org\.kde\.StatusNotifierItem-[0-9]+-[0-9]+)/StatusNotifierItem)");
  if (!std::regex_search(out, m, item)) return std::nullopt;
  return m[1].str();
}

std::string item_property(const Desk& d, const std::string& item, const std::string& name) {
  return d.run("gdbus call --session --dest " + item +
               " --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
               "org.kde.StatusNotifierItem " +
               name);
}

std::optional<std::string> tooltip(const Desk& d, const std::string& item) {
  return quoted_after(item_property(d, item, "ToolTip"), "@a(iiay) [], ");
}

struct Entry {
  int id = 0;
  std::string label;  // empty for a separator
  bool separator = false;
  bool enabled = true;
};

std::vector<Entry> layout(const Desk& d, const std::string& item) {
  std::string out = d.run("gdbus call --session --dest " + item +
                          " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'");
  std::vector<Entry> entries;
  static const std::regex child(R"(<\(([0-9]+), \{([^}]*)\}, @av \[\]\)>)");
  for (std::sregex_iterator it(out.begin(), out.end(), child), end; it != end; ++it) {
    Entry e;
    e.id = std::stoi((*it)[1]);
    std::string props = (*it)[2];
    e.separator = props.find("'type': <'separator'>") != std::string::npos;
    e.enabled = props.find("'enabled': <false>") == std::string::npos;
    e.label = quoted_after(props, "'label': <").value_or("");
    entries.push_back(e);
  }
  return entries;
}

// The test hook's answer to one page command in the main window.
json page_call(netns::Process& p, int id, const std::string& command) {
  json line = {{"id", id}, {"window", "main"}, {"command", command}, {"args", "{}"}};
  if (!p.write(line.dump() + "\n")) return {};
  const std::string prefix = "hook " + std::to_string(id) + " ";
  while (auto got = p.read_line(20s))
    if (got->rfind(prefix, 0) == 0) return json::parse(got->substr(prefix.size()));
  return {};
}

std::string panel_config() {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
}

// xfce4-panel with its systray, which is both a StatusNotifier watcher and
// host and an XEmbed tray, drawn in the given GTK theme.
std::optional<Child> start_panel(const Desk& d, const std::string& theme) {
  auto argv = d.env();
  argv.insert(argv.end(), {"GTK_THEME=" + theme, "/usr/bin/xfce4-panel"});
  auto p = Child::spawn(argv);
  bool host = eventually(
      [&] {
        return d.run(
                    "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
                    "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
                    "org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered")
                   .find("<true>") != std::string::npos;
      },
      30s);
  if (!p || !host) return std::nullopt;
  return p;
}

// The window manager's list of windows (openbox shows it on a middle click
// on the desktop), as a screenshot, then closed again.
void show_window_list(const Desk& d, const std::string& name) {
  click(d, 1200, 600, 2);
  if (eventually([&] { return d.run("xwininfo -root -tree").find("Openbox") != std::string::npos; }, 5s))
    std::this_thread::sleep_for(500ms);
  d.shot(name, "1280x900+0+0");
  d.run("xdotool key Escape");
}

TEST(TrayDesktop, StatusNotifierItemOnAPanelHost) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  Desk d;
  ASSERT_TRUE(d.x && d.wm);
  auto bus = d.start_bus();
  ASSERT_TRUE(bus) << "no session bus";
  const fs::path channel = d.home / "config/xfce4/xfconf/xfce-perchannel-xml";
  fs::create_directories(channel);
  std::ofstream(channel / "xfce4-panel.xml") << panel_config();
  auto panel = start_panel(d, "Adwaita");
  ASSERT_TRUE(panel) << "xfce4-panel did not register a StatusNotifier host";

  auto de = [](const std::string& english) { return i18n::text_in("de", english); };
  auto argv = d.env();
  argv.push_back("LANGUAGE=de");

  // A runtime that cannot start (its store is a folder): the item shows the
  // sharing entry disabled and the tooltip says sharing is unavailable.
  const fs::path store = d.home / "data/com.brackenmoor.kelm/kelm.sqlite3";
  fs::create_directories(store);
  {
    auto failing = argv;
    failing.push_back(KELM_TANDEMQUILL_PATH);
    auto program = Child::spawn(failing);
    ASSERT_TRUE(program);
    std::optional<std::string> item;
    ASSERT_TRUE(eventually([&] { return (item = registered_item(d)).has_value(); }, 60s));
    ASSERT_TRUE(eventually([&] { return day_log(d).find("Tandemquill startup stopped") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(500ms);  // the watcher's pass for the "error" snapshot
    EXPECT_EQ(tooltip(d, *item), de("Tandemquill " + kDash + " sharing unavailable"));
    auto entries = layout(d, *item);
    ASSERT_EQ(entries.size(), 6u);
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].enabled, i != 1) << i;
    EXPECT_EQ(entries[1].label, de("Sharing is paused " + kDash + " resume"));
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    ASSERT_TRUE(program->wait(30s));
    EXPECT_TRUE(eventually([&] { return !registered_item(d); }, 10s)) << "the item goes with its program";
  }
  fs::remove(store);

  argv.push_back(KELM_TESTHOOK_PATH);
  auto program = netns::spawn(argv);
  ASSERT_TRUE(program);

  // The item registers with the panel's watcher.
  std::optional<std::string> item;
  ASSERT_TRUE(eventually([&] { return (item = registered_item(d)).has_value(); }, 60s));
  auto window = main_window(d);
  ASSERT_TRUE(window);
  EXPECT_NE(item_property(d, *item, "IconName").find("'kelm-tray-symbolic'"), std::string::npos);
  EXPECT_NE(item_property(d, *item, "IconPixmap").find("[(36, 36, "), std::string::npos);
  EXPECT_NE(item_property(d, *item, "ItemIsMenu").find("false"), std::string::npos);

  // Ready: the tooltip and the menu follow the first snapshot, in German.
  int call = 0;
  json snapshot;
  ASSERT_TRUE(eventually(
      [&] {
        snapshot = page_call(*program, ++call, "kelm_snapshot");
        return snapshot.value("ok", false) && snapshot["value"]["phase"] == "ready";
      },
      60s));
  const bool enabled = snapshot["value"]["enabled"];
  const std::string on_tip = de("Tandemquill " + kDash + " clipboard sharing on");
  const std::string paused_tip = de("Tandemquill " + kDash + " sharing paused");
  const std::string on_label = de("Sharing is on " + kDash + " pause");
  const std::string paused_label = de("Sharing is paused " + kDash + " resume");
  ASSERT_NE(on_tip, "Tandemquill " + kDash + " clipboard sharing on") << "no German text in the catalog";
  EXPECT_TRUE(eventually([&] { return tooltip(d, *item) == (enabled ? on_tip : paused_tip); }, 10s))
      << tooltip(d, *item).value_or("(none)");

  auto entries = layout(d, *item);
  ASSERT_EQ(entries.size(), 6u);
  const std::vector<std::string> labels = {
      de("Open Tandemquill"), enabled ? on_label : paused_label, de("Settings"), de("Help"), "",
      de("Exit Tandemquill")};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].label, labels[i]) << i;
    EXPECT_EQ(entries[i].separator, i == 4) << i;
    EXPECT_TRUE(entries[i].enabled) << i;
  }
  EXPECT_EQ(de("Help"), "Hilfe");

  // Sharing toggled from the exported menu, as a host sends a click.
  const int sharing = entries[1].id;
  d.run("gdbus call --session --dest " + *item + " --object-path /MenuBar --method com.canonical.dbusmenu.Event -- " +
        std::to_string(sharing) + " clicked '<0>' 0");
  EXPECT_TRUE(eventually(
      [&] {
        auto s = page_call(*program, ++call, "kelm_snapshot");
        return s.value("ok", false) && s["value"]["enabled"] == !enabled;
      },
      20s));
  EXPECT_TRUE(eventually([&] { return tooltip(d, *item) == (enabled ? paused_tip : on_tip); }, 10s));
  EXPECT_TRUE(eventually([&] { return layout(d, *item).at(1).label == (enabled ? paused_label : on_label); }, 10s));

  // With a host showing the icon, closing hides the window; Activate (a left
  // click on the item) brings it back where the user left it, at its size.
  const std::string placed = placement(d, *window);
  d.run("xdotool windowmove " + std::to_string(*window) + " 137 81");  // on the screen, where no one places it
  std::string before;
  ASSERT_TRUE(eventually([&] { return (before = placement(d, *window)) != placed; }, 10s)) << before;
  request_close(d, *window);
  ASSERT_TRUE(eventually([&] { return !visible(d, *window); }, 10s));
  EXPECT_FALSE(iconic(d, *window));
  const std::string activate = "gdbus call --session --dest " + *item +
                               " --object-path /StatusNotifierItem --method "
                               "org.kde.StatusNotifierItem.Activate 10 10";
  d.run(activate);
  EXPECT_TRUE(eventually([&] { return visible(d, *window); }, 10s));
  EXPECT_FALSE(menu_shown(d)) << "a left click opens no menu";
  EXPECT_EQ(placement(d, *window), before);

  // A host that draws no menu of its own asks for ours at the pointer.
  EXPECT_FALSE(menu_shown(d));
  d.run("xdotool mousemove 100 200");
  d.run("gdbus call --session --dest " + *item +
        " --object-path /StatusNotifierItem --method "
        "org.kde.StatusNotifierItem.ContextMenu 100 200");
  EXPECT_TRUE(eventually([&] { return menu_shown(d); }, 10s));
  d.shot("desktop-tray-sni-menu.png", "420x260+60+160");
  d.run("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return !menu_shown(d); }, 10s));

  // The icon on a light panel, then on a dark one.
  std::this_thread::sleep_for(1s);
  d.shot("desktop-tray-sni-light.png", "240x32+0+0");

  // The panel ends while the window is hidden to it: with no icon left, the
  // window goes to the task bar, and the log says why.
  request_close(d, *window);
  ASSERT_TRUE(eventually([&] { return !visible(d, *window); }, 10s));
  EXPECT_FALSE(iconic(d, *window));
  EXPECT_EQ(count(day_log(d), "no tray shows the icon"), 0u);
  panel.reset();
  EXPECT_TRUE(eventually([&] { return iconic(d, *window) && listed(d, *window); }, 10s))
      << wm_state(d, *window) << d.run("xprop -root _NET_CLIENT_LIST");
  EXPECT_TRUE(eventually([&] { return count(day_log(d), "no tray shows the icon") == 1; }, 5s));
  show_window_list(d, "desktop-tray-gone-window-list.png");

  // The panel's new watcher takes the item again; the window stays where it
  // is, and comes back from the window list.
  put(panel, start_panel(d, "Adwaita:dark"));
  ASSERT_TRUE(panel);
  EXPECT_TRUE(eventually([&] { return registered_item(d).has_value(); }, 20s));
  std::this_thread::sleep_for(2s);
  d.shot("desktop-tray-sni-dark.png", "240x32+0+0");
  EXPECT_TRUE(iconic(d, *window)) << wm_state(d, *window);
  d.run("wmctrl -i -a " + std::to_string(*window));
  EXPECT_TRUE(eventually([&] { return visible(d, *window); }, 10s));
  std::this_thread::sleep_for(1s);
  d.shot("desktop-tray-gone-window-back.png", "1280x900+0+0");
  EXPECT_EQ(count(day_log(d), "no tray shows the icon"), 1u);
}

// Where the XEmbed tray (at the bottom edge of the 900 px screen) put our
// icon: its centre on the screen. Before it is embedded, the icon's window
// sits at the top left.
std::optional<std::pair<int, int>> embedded_icon(const Desk& d) {
  std::string tree = d.run("xwininfo -root -tree");
  static const std::regex icon(
      R"re(\("kelm-tray" "kelm-tray"\)\s+([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+\s+\+([0-9]+)\+([0-9]+))re");
  std::smatch m;
  if (!std::regex_search(tree, m, icon)) return std::nullopt;
  std::pair centre{std::stoi(m[3]) + std::stoi(m[1]) / 2, std::stoi(m[4]) + std::stoi(m[2]) / 2};
  if (centre.second < 860) return std::nullopt;
  return centre;
}

std::optional<Child> start_trayer(const Desk& d, const std::string& tint) {
  return Child::spawn({"/usr/bin/env",
                       "DISPLAY=" + d.x->display(),
                       "/usr/bin/trayer",
                       "--edge",
                       "bottom",
                       "--align",
                       "right",
                       "--widthtype",
                       "pixel",
                       "--width",
                       "120",
                       "--heighttype",
                       "pixel",
                       "--height",
                       "32",
                       "--transparent",
                       "true",
                       "--alpha",
                       "0",
                       "--tint",
                       tint});
}

TEST(TrayDesktop, WithoutAWatcherTheIconGoesToAnXEmbedTrayOrTheWindowToTheTaskBar) {
  KELM_REQUIRE_PRIVATE_NETWORK();
  Desk d;  // no session bus: no StatusNotifier watcher
  ASSERT_TRUE(d.x && d.wm);
  auto argv = d.env();
  argv.push_back(KELM_TANDEMQUILL_PATH);
  auto program = Child::spawn(argv);
  ASSERT_TRUE(program);
  auto window = main_window(d);
  ASSERT_TRUE(window);
  ASSERT_TRUE(eventually([&] { return day_log(d).find("Tandemquill window initialized") != std::string::npos; }, 60s));

  // No tray at all: closing the window minimises it to the task bar, and
  // the log says why, once.
  const std::string why = "Main window minimized instead of hidden: no tray shows the icon";
  request_close(d, *window);
  EXPECT_TRUE(eventually([&] { return wm_state(d, *window).find("Iconic") != std::string::npos; }, 10s))
      << wm_state(d, *window);
  EXPECT_TRUE(eventually([&] { return count(day_log(d), why) == 1; }, 5s));

  // An XEmbed tray appears and takes the icon; a left click on it brings the
  // window back.
  auto tray = start_trayer(d, "0xf0f0f0");
  ASSERT_TRUE(tray);
  std::optional<std::pair<int, int>> at;
  ASSERT_TRUE(eventually([&] { return (at = embedded_icon(d)).has_value(); }, 20s)) << d.run("xwininfo -root -tree");
  std::this_thread::sleep_for(500ms);
  // A right click opens the menu, and leaves the window where it is.
  click(d, at->first, at->second, 3);
  EXPECT_TRUE(eventually([&] { return menu_shown(d); }, 10s));
  d.run("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return !menu_shown(d); }, 10s));
  EXPECT_NE(wm_state(d, *window).find("Iconic"), std::string::npos);
  click(d, at->first, at->second, 1);
  EXPECT_TRUE(eventually([&] { return visible(d, *window); }, 10s)) << program->output();
  EXPECT_NE(wm_state(d, *window).find("Normal"), std::string::npos) << wm_state(d, *window);

  // Now that a tray shows the icon, closing hides the window as usual.
  request_close(d, *window);
  EXPECT_TRUE(eventually([&] { return !visible(d, *window); }, 10s));
  EXPECT_FALSE(iconic(d, *window));
  EXPECT_EQ(count(day_log(d), why), 1u);

  std::this_thread::sleep_for(500ms);
  d.shot("desktop-tray-xembed-light.png", "160x40+1120+860");

  // The tray ends while the window is hidden to it: the window goes to the
  // task bar. A new tray takes the icon and leaves the window there.
  tray.reset();
  EXPECT_TRUE(eventually([&] { return iconic(d, *window) && listed(d, *window); }, 10s))
      << wm_state(d, *window) << d.run("xprop -root _NET_CLIENT_LIST");
  EXPECT_TRUE(eventually([&] { return count(day_log(d), why) == 2; }, 5s));
  put(tray, start_trayer(d, "0x202020"));
  ASSERT_TRUE(tray);
  ASSERT_TRUE(eventually([&] { return embedded_icon(d).has_value(); }, 20s));
  std::this_thread::sleep_for(1s);
  d.shot("desktop-tray-xembed-dark.png", "160x40+1120+860");
  EXPECT_TRUE(iconic(d, *window)) << wm_state(d, *window);
  EXPECT_EQ(count(day_log(d), why), 2u);
}

}  // namespace
}  // namespace kelm::testing::desktop
