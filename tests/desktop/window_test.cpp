// The program's windows as a user meets them on a desktop: under a window
// manager, the page's size below the menu bar, the window icon, and what each
// entry of the application menu does.

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <gtest/gtest.h>

#include "desktop/hooked.hpp"
#include "desktop/xvfb.hpp"
#include "support/temp_dir.hpp"

namespace kelm::testing::desktop {
namespace {

struct Session {
  Xvfb x;
  kelm::test::TempDir home;
  std::unique_ptr<Desktop> program;
};

// The hooked program on a managed display of its own, in `language`, once
// its runtime is ready.
std::unique_ptr<Session> start(const std::string& language) {
  auto x = Xvfb::start(true);
  if (!x) return nullptr;
  auto s = std::unique_ptr<Session>(new Session{std::move(*x), {}, nullptr});
  for (auto d : {"run", "tmp"}) std::filesystem::create_directories(s->home / d);
  ::chmod((s->home / "run").c_str(), 0700);
  auto argv = program_env(s->home.path().string(), s->x.display());
  argv.push_back("LANGUAGE=" + language);
  argv.push_back(KELM_TESTHOOK_PATH);
  s->program = std::make_unique<Desktop>(netns::spawn(argv));
  if (!s->program->started()) return nullptr;
  json snap;
  if (!eventually([&] { return (snap = s->program->snapshot()).value("phase", "") == "ready"; }, 60s)) return nullptr;
  return s;
}

std::string x_command(const Xvfb& x, const std::string& command) {
  return output_of("DISPLAY=" + x.display() + " " + command + " 2>/dev/null");
}

// The main window's X id, while it is the one shown; empty otherwise.
std::string main_window_id(const Xvfb& x) {
  auto mains = shown_main_windows(x.display());
  return mains.size() == 1 ? mains.front() : "";
}

// The same, waiting a little for the window manager to show it.
std::string shown_main_window_id(const Xvfb& x) {
  std::string id;
  eventually([&] { return !(id = main_window_id(x)).empty(); }, 10s);
  return id;
}

// A toplevel of the hook's inspection by title, or null.
json toplevel(const json& inspected, const std::string& title) {
  for (auto& t : inspected.value("toplevels", json::array()))
    if (t.value("title", "") == title) return t;
  return nullptr;
}

// The translation of a page text, as the catalog holds it.
std::string german(const std::string& english) {
  std::ifstream in(std::string(KELM_SOURCE_DIR) + "/i18n/catalog.json");
  json catalog = json::parse(in);
  return catalog.at(english).at(4).get<std::string>();  // de is the fifth translation
}

TEST(DesktopWindow, ThePageKeepsItsSizeBelowTheMenuBarAndTheWindowHasTheIcon) {
  auto s = start("en");
  ASSERT_TRUE(s) << "the program did not start";
  Desktop& d = *s->program;

  // The web view gets the page's whole size; the menu bar is added above it.
  json main = d.inspect();
  ASSERT_TRUE(main.contains("menubar")) << main.dump();
  EXPECT_EQ(main["view"], json::array({1040, 720})) << main.dump();
  ASSERT_EQ(main["window"][0], 1040) << main.dump();
  const int bar = main["window"][1].get<int>() - 720;
  EXPECT_GE(bar, 16) << main.dump();
  json page;
  ASSERT_TRUE(eventually([&] { return (page = d.layout("body")).value("height", 0) == 720; }, 10s)) << page.dump();
  EXPECT_EQ(page["width"], 1040);

  // The notice window has no menu bar; its page fills it.
  json notice = d.inspect("paste-notice");
  EXPECT_FALSE(notice.contains("menubar")) << notice.dump();
  EXPECT_EQ(notice["view"], json::array({330, 110})) << notice.dump();
  EXPECT_EQ(notice["window"], json::array({330, 110})) << notice.dump();
  page = d.layout("body", "paste-notice");
  EXPECT_EQ(page.value("width", 0), 330) << page.dump();
  EXPECT_EQ(page.value("height", 0), 110) << page.dump();

  // What the window manager is told and does: the size, a smallest size that
  // leaves the page 390 × 520, and the icon.
  const std::string id = shown_main_window_id(s->x);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(x_command(s->x, "xdotool getwindowgeometry " + id).find("1040x" + std::to_string(720 + bar)),
            std::string::npos);
  EXPECT_NE(x_command(s->x, "xprop -id " + id + " WM_NORMAL_HINTS")
                .find("program specified minimum size: 390 by " + std::to_string(520 + bar)),
            std::string::npos)
      << x_command(s->x, "xprop -id " + id + " WM_NORMAL_HINTS");
  // _NET_WM_ICON: width, height and the pixels of each image, one after another.
  std::istringstream values(
      x_command(s->x, "xprop -len 4000000 -id " + id + " -f _NET_WM_ICON 32c ' $0+' _NET_WM_ICON"));
  std::vector<unsigned long> icon;
  values.ignore(1 << 20, ' ');
  for (std::string v; std::getline(values, v, ',');) icon.push_back(std::stoul(v));
  std::vector<std::pair<unsigned long, unsigned long>> sizes;
  for (std::size_t at = 0; at + 2 <= icon.size(); at += 2 + icon[at] * icon[at + 1])
    sizes.emplace_back(icon[at], icon[at + 1]);
  EXPECT_EQ(sizes, (std::vector<std::pair<unsigned long, unsigned long>>{
                       {256, 256}, {128, 128}, {64, 64}, {48, 48}, {32, 32}, {16, 16}}));
  ASSERT_GT(icon.size(), 2u);
  EXPECT_EQ(icon[2] >> 24, 0u) << "the corner is transparent";
  EXPECT_EQ(icon[2 + 128 * 256 + 128] >> 24, 255u) << "the middle is opaque";

  x_command(s->x, "xdotool windowsize " + id + " 200 200");
  EXPECT_TRUE(eventually([&] { return d.inspect()["view"] == json::array({390, 520}); }, 10s)) << d.inspect().dump();
  EXPECT_TRUE(eventually([&] { return d.layout("body").value("height", 0) == 520; }, 10s));
  EXPECT_EQ(d.layout("body").value("width", 0), 390);
}

// Every entry of the menu bar, in German, chosen as a user would, and what
// it visibly does.
TEST(DesktopWindow, EveryMenuEntryIsTranslatedAndDoesSomething) {
  auto s = start("de");
  ASSERT_TRUE(s) << "the program did not start";
  Desktop& d = *s->program;

  json main = d.inspect();
  // The menu as the user sees it: entries with no effect here, and menus
  // that would be empty, are not there.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Tandemquill", {"Über Tandemquill", "", "Tandemquill ausblenden", "", "Tandemquill beenden"}},
      {"Ablage", {"Fenster schließen"}},
      {"Bearbeiten", {"Widerrufen", "Wiederholen", "", "Ausschneiden", "Kopieren", "Einfügen", "Alles auswählen"}},
      {"Darstellung", {"Vollbildmodus ein/aus"}},
      {"Fenster", {"Minimieren", "Zoomen", "", "Fenster schließen"}},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  std::set<std::vector<std::string>> leaves;
  for (auto& top : main.value("menubar", json::array())) {
    const std::string title = top["label"];
    std::vector<std::string> labels;
    for (auto& item : top.value("items", json::array())) {
      const std::string label = item["label"];
      labels.push_back(label);
      EXPECT_EQ(item["separator"].get<bool>(), item["label"] == "") << item.dump();
      EXPECT_TRUE(item["sensitive"].get<bool>() && item["visible"].get<bool>()) << item.dump();
      EXPECT_FALSE(item.contains("items")) << item.dump();
      if (!item["separator"].get<bool>()) leaves.insert(std::vector<std::string>{title, label});
    }
    got.emplace_back(title, labels);
  }
  EXPECT_EQ(got, want) << main["menubar"].dump();

  const std::string id = shown_main_window_id(s->x);
  ASSERT_FALSE(id.empty());
  std::set<std::vector<std::string>> chosen;
  auto choose = [&](std::vector<std::string> path) {
    chosen.insert(path);
    auto r = d.choose(path);
    EXPECT_EQ(r, (json{{"ok", true}, {"value", nullptr}})) << path.back() << ": " << r.dump();
  };
  auto main_state = [&](const char* flag) { return toplevel(d.inspect(), "Tandemquill").value(flag, false); };
  auto shown = [&] { return d.inspect().value("visible", false); };

  // Edit, on the page's address field: paste what the desktop copied, undo,
  // redo, then cut and copy back to the desktop.
  for (const char* disclosure : {"Can’t find your device?", "Advanced: connect by IP address"})
    ASSERT_EQ(d.click_when_shown(german(disclosure), 10s).value("ok", false), true) << d.page_text();
  // The hook's click brings the field into view; the user's click focuses it.
  ASSERT_EQ(d.click(german("Device IP address"), "#peer-address").value("ok", false), true) << d.page_text();
  json field;
  ASSERT_TRUE(eventually([&] { return !(field = d.layout("#peer-address"))["rects"].empty(); }, 10s));
  const std::string geometry = x_command(s->x, "xdotool getwindowgeometry " + id);
  int wx = 0, wy = 0;
  ASSERT_EQ(std::sscanf(geometry.substr(geometry.find("Position: ")).c_str(), "Position: %d,%d", &wx, &wy), 2)
      << geometry;
  const int bar = d.inspect()["window"][1].get<int>() - 720;
  const auto& box = field["rects"][0];
  const int cx = wx + static_cast<int>((box["left"].get<double>() + box["right"].get<double>()) / 2);
  const int cy = wy + bar + static_cast<int>((box["top"].get<double>() + box["bottom"].get<double>()) / 2);
  x_command(s->x, "xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");

  auto clipboard_holds = [&](const std::string& text) {
    const auto scratch = s->home / "clip.txt";
    { std::ofstream(scratch) << text; }
    // xclip serves the selection until another client takes it.
    output_of("DISPLAY=" + s->x.display() + " xclip -selection clipboard -i " + scratch.string() +
              " >/dev/null 2>&1 &");
    return eventually([&] { return x_command(s->x, "timeout 5 xclip -selection clipboard -o") == text; }, 5s);
  };
  auto pasted = [&] { return x_command(s->x, "timeout 5 xclip -selection clipboard -o"); };
  auto field_text = [&] {
    auto v = d.read("#peer-address");
    return v.empty() ? std::string("<no field>") : v.front();
  };
  ASSERT_TRUE(clipboard_holds("10.77.0.42"));
  choose({"Bearbeiten", "Einfügen"});
  EXPECT_TRUE(eventually([&] { return field_text() == "10.77.0.42"; }, 10s)) << field_text();
  choose({"Bearbeiten", "Widerrufen"});
  EXPECT_TRUE(eventually([&] { return field_text().empty(); }, 10s)) << field_text();
  choose({"Bearbeiten", "Wiederholen"});
  EXPECT_TRUE(eventually([&] { return field_text() == "10.77.0.42"; }, 10s)) << field_text();

  ASSERT_TRUE(clipboard_holds("something else"));
  choose({"Bearbeiten", "Alles auswählen"});
  choose({"Bearbeiten", "Kopieren"});
  EXPECT_TRUE(eventually([&] { return pasted() == "10.77.0.42"; }, 10s)) << pasted();
  EXPECT_EQ(field_text(), "10.77.0.42");
  ASSERT_TRUE(clipboard_holds("something else"));
  choose({"Bearbeiten", "Alles auswählen"});
  choose({"Bearbeiten", "Ausschneiden"});
  EXPECT_TRUE(eventually([&] { return pasted() == "10.77.0.42"; }, 10s)) << pasted();
  EXPECT_TRUE(eventually([&] { return field_text().empty(); }, 10s)) << field_text();

  // Window and View: each toggles the window's state there and back.
  for (auto [path, flag] :
       {std::pair{std::vector<std::string>{"Fenster", "Zoomen"}, "maximized"},
        std::pair{std::vector<std::string>{"Darstellung", "Vollbildmodus ein/aus"}, "fullscreen"}}) {
    choose(path);
    EXPECT_TRUE(eventually([&] { return main_state(flag); }, 10s)) << flag;
    choose(path);
    EXPECT_TRUE(eventually([&] { return !main_state(flag); }, 10s)) << flag;
  }
  EXPECT_TRUE(eventually([&] { return d.inspect()["view"] == json::array({1040, 720}); }, 10s));

  // Minimised, the window no longer counts as visible (the notice window
  // may then show), and the window manager shows it as an icon.
  choose({"Fenster", "Minimieren"});
  EXPECT_TRUE(eventually([&] { return main_state("iconified"); }, 10s));
  EXPECT_FALSE(shown());
  EXPECT_NE(x_command(s->x, "xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos);
  ASSERT_EQ(d.present(), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(eventually(shown, 10s));

  // About: the program's name, version and icon.
  choose({"Tandemquill", "Über Tandemquill"});
  json about;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& t : d.inspect().value("toplevels", json::array()))
          if (t.contains("about_version") && t.value("visible", false)) about = t;
        return !about.is_null();
      },
      10s));
  EXPECT_EQ(about["about_version"], "0.2.3");
  EXPECT_EQ(about["about_logo"], json::array({128, 128}));
  const std::string about_title = about["title"];
  std::this_thread::sleep_for(2s);  // drawn, for the screenshot a person looks at
  EXPECT_EQ(std::system(("xwd -root -silent -display " + s->x.display() + " | convert xwd:- " +
                         std::string(KELM_BINARY_DIR) + "/desktop-about.png")
                            .c_str()),
            0);
  x_command(s->x, "wmctrl -c '" + about_title + "'");
  EXPECT_TRUE(eventually([&] { return !toplevel(d.inspect(), about_title).value("visible", true); }, 10s));

  // Each of these takes the window away; with no tray here to bring it
  // back, to the task bar, as closing does while keep-in-tray is on.
  for (auto path : {std::vector<std::string>{"Ablage", "Fenster schließen"},
                    std::vector<std::string>{"Fenster", "Fenster schließen"},
                    std::vector<std::string>{"Tandemquill", "Tandemquill ausblenden"}}) {
    choose(path);
    EXPECT_TRUE(eventually([&] { return !shown() && main_window_id(s->x).empty(); }, 10s)) << path.front();
    EXPECT_TRUE(eventually([&] { return main_state("iconified"); }, 10s)) << path.front() << " left no way back";
    ASSERT_EQ(d.present(), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(eventually([&] { return shown() && !main_window_id(s->x).empty(); }, 10s)) << path.front();
  }

  // Quit ends the program as every exit does: the runtime stops first.
  choose({"Tandemquill", "Tandemquill beenden"});
  auto status = d.process().wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  EXPECT_EQ(chosen, leaves) << "every entry shown is tried";
}

}  // namespace
}  // namespace kelm::testing::desktop
