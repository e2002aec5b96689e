/*
 * Runs a test driver on a detached thread that reads JSON lines from descriptor 0 and chooses an
 * action by the keys each line holds. Lines with "navigate" or "uri" need no id. Every other
 * request needs a numeric id and a window label, and is checked for click, layout, present,
 * inspect, activate and read in that order, falling back to a bridge command. Each action is
 * posted to the main loop with post_main, where the toolkit and the page are touched. Replies
 * print as "hook N ..." lines under one shared mutex; a line that fails the checks is dropped with
 * no reply.
 */
#include "shell/test_hook.hpp"

#include <cstdio>
#include <functional>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/shellfw/gtk.hpp"
#include "platform/shellfw/gtk_internal.hpp"

namespace kelm::shell {
namespace {

namespace fw = platform::shellfw;

// Run in the page: the one visible element of `role` whose accessible name is
// `name` gets a click, so the page's own handler acts as for a user's click.
// A missing, doubled or disabled element is a failure that lists what is there.
constexpr const char* kClickScript = R"JS(
const selectors = { button: 'button, [role="button"], summary', switch: '[role="switch"], input[type="checkbox"]' };
const selector = selectors[role] ?? role;
const nameOf = (el) =>
  (el.getAttribute('aria-label') ?? (el.labels && el.labels[0] ? el.labels[0].innerText : el.innerText) ?? '').trim();
const shown = [...document.querySelectorAll(selector)].filter((el) => el.getClientRects().length > 0);
const found = shown.filter((el) => nameOf(el) === name);
if (found.length !== 1)
  return JSON.stringify({ ok: false, error: `${found.length} shown ${role} named "${name}"; shown: ${JSON.stringify(shown.map(nameOf))}` });
const el = found[0];
if (el.disabled || el.getAttribute('aria-disabled') === 'true')
  return JSON.stringify({ ok: false, error: `"${name}" is disabled` });
el.scrollIntoView({ block: 'center' });
el.click();
return JSON.stringify({ ok: true, value: null });
)JS";

// Run in the page: the text a user sees in each shown element matching
// `selector` (what a text field holds, for a field).
constexpr const char* kReadScript = R"JS(
const shown = [...document.querySelectorAll(selector)].filter((el) => el.getClientRects().length > 0);
const shownText = (el) => (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement ? el.value : el.innerText);
return JSON.stringify({ ok: true, value: shown.map(shownText) });
)JS";

// Run in the page: the size of the page's viewport, and where each shown
// element matching `selector` lies in it.
constexpr const char* kLayoutScript = R"JS(
const shown = [...document.querySelectorAll(selector)].filter((el) => el.getClientRects().length > 0);
const rects = shown.map((el) => {
  const r = el.getBoundingClientRect();
  return { text: el.innerText, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
});
return JSON.stringify({ ok: true, value: { width: innerWidth, height: innerHeight, rects } });
)JS";

namespace json = platform::json;

// A menu as the user meets it: each entry's label, whether it can be
// chosen, and the entries of its submenu.
void write_menu(std::string& out, GtkWidget* shell) {
  // Writes a JSON array into out. A separator entry gets an empty label and no items, because its
  // label and submenu are never looked up.
  out += '[';
  // The list returned here belongs to the caller and is freed with g_list_free after the loop.
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l; l = l->next) {
    // A comma goes before every entry but the first.
    if (l != children) out += ',';
    GtkWidget* w = GTK_WIDGET(l->data);
    json::ObjectWriter o(out);
    const bool separator = GTK_IS_SEPARATOR_MENU_ITEM(w);
    const char* label = separator ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    o.string("label", label ? label : "").boolean("separator", separator);
    o.boolean("sensitive", gtk_widget_get_sensitive(w)).boolean("visible", gtk_widget_get_visible(w));
    // A submenu is written recursively into the entry's "items" member.
    if (GtkWidget* sub = separator ? nullptr : gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
      write_menu(o.member("items"), sub);
    o.close();
  }
  g_list_free(children);
  out += ']';
}

// What the toolkit shows of window `label`: its own and its page's size,
// whether the backend counts it visible, its menu bar, and every top-level
// window of the program (the About box among them).
std::string inspect(fw::Backend& backend, const std::string& label) {
  // find returns the record holding the window, its page view and its menu bar, or null when no
  // window has that label.
  auto* rec = static_cast<fw::gtk::GtkBackend&>(backend).find(label);
  if (!rec) return R"({"ok":false,"error":"no such window"})";
  std::string out = R"({"ok":true,"value":)";
  json::ObjectWriter o(out);
  auto visible = backend.is_visible(label);
  // is_visible answers a variant; only a bool in its first alternative can count as visible, and
  // any other answer writes false.
  o.boolean("visible", visible.index() == 0 && std::get<0>(visible));
  GtkAllocation view;
  // "view" is the page widget's allocated size; "window" below is the toplevel's size as GTK
  // reports it.
  gtk_widget_get_allocation(GTK_WIDGET(rec->view), &view);
  o.raw("view", "[" + std::to_string(view.width) + "," + std::to_string(view.height) + "]");
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(rec->window), &w, &h);
  o.raw("window", "[" + std::to_string(w) + "," + std::to_string(h) + "]");
  if (rec->menubar) write_menu(o.member("menubar"), rec->menubar);
  // member gives the string the array text is appended to directly, between the brackets written
  // here and at the end.
  std::string& tops = o.member("toplevels");
  tops += '[';
  GList* all = gtk_window_list_toplevels();
  bool first = true;
  for (GList* l = all; l; l = l->next) {
    GtkWindow* t = GTK_WINDOW(l->data);
    // The toplevel list also holds popup windows such as menus, which are skipped. Because of
    // that, commas follow the first flag rather than a list position.
    if (gtk_window_get_window_type(t) != GTK_WINDOW_TOPLEVEL) continue;
    if (!first) tops += ',';
    first = false;
    json::ObjectWriter tw(tops);
    const char* title = gtk_window_get_title(t);
    tw.string("title", title ? title : "").boolean("visible", gtk_widget_get_visible(GTK_WIDGET(t)));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(t));
    // A window that was never realized has no GdkWindow, so its state is 0 and all three flags are
    // false.
    const auto state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    tw.boolean("iconified", state & GDK_WINDOW_STATE_ICONIFIED)
        .boolean("maximized", state & GDK_WINDOW_STATE_MAXIMIZED)
        .boolean("fullscreen", state & GDK_WINDOW_STATE_FULLSCREEN);
    // An About dialog also reports its version text and its logo size, or null when it has no
    // logo.
    if (GTK_IS_ABOUT_DIALOG(t)) {
      const char* version = gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(t));
      tw.string("about_version", version ? version : "");
      GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(t));
      tw.raw("about_logo", logo ? "[" + std::to_string(gdk_pixbuf_get_width(logo)) + "," +
                                      std::to_string(gdk_pixbuf_get_height(logo)) + "]"
                                : "null");
    }
    tw.close();
  }
  g_list_free(all);
  tops += ']';
  o.close();
  // Closes the reply envelope opened with "ok" and "value" above.
  out += '}';
  return out;
}

// Chooses the entry found by following `path` (labels, from the menu bar
// down) in window `label`'s menu bar, as a user's click on it would.
std::string activate(fw::Backend& backend, const std::string& label, const std::vector<std::string>& path) {
  auto* rec = static_cast<fw::gtk::GtkBackend&>(backend).find(label);
  // A missing window and a window without a menu bar give the same error.
  if (!rec || !rec->menubar) return R"({"ok":false,"error":"no menu bar"})";
  GtkWidget* shell = rec->menubar;
  GtkWidget* item = nullptr;
  // Each label is looked up among the current menu's children, and a match moves the search into
  // that entry's submenu. For ["File","Quit"], "File" is found in the bar and its menu is searched
  // for "Quit", whose submenu is null.
  for (const auto& want : path) {
    item = nullptr;
    if (!shell) break;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = children; l && !item; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      const char* text = GTK_IS_SEPARATOR_MENU_ITEM(w) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      if (text && want == text) item = w;
    }
    g_list_free(children);
    if (!item) break;
    shell = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
  }
  // Success needs the last label matched and no submenu under it. An empty path, an unmatched
  // label, or a path that stops at a submenu header such as ["File"] alone gives this error.
  if (!item || shell) return R"({"ok":false,"error":"no such menu entry"})";
  // gtk_widget_is_sensitive also accounts for insensitive ancestors, so an entry inside a disabled
  // submenu is refused as well.
  if (!gtk_widget_is_sensitive(item)) return R"({"ok":false,"error":"the entry cannot be chosen"})";
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return R"({"ok":true,"value":null})";
}

// Returns the string at key, or null when the key is absent or holds another kind of value.
const std::string* text_of(const platform::json::Value& v, const char* key) {
  auto* f = v.find(key);
  return f ? f->if_string() : nullptr;
}

}  // namespace

// The thread copies the shared pointer, so the backend stays alive for as long as the thread runs.
void start_test_hook(std::shared_ptr<platform::shellfw::Backend> backend) {
  std::thread([backend] {
    // One static mutex serializes every "hook" and "uri" line so that replies from different
    // main-loop callbacks never interleave on standard output.
    static std::mutex out;
    // answer(n) builds the reply callback for request n. It is handed to main-loop work and may
    // run after later requests have already been read.
    auto answer = [](unsigned long long n) {
      return [n](std::string reply) {
        std::lock_guard l(out);
        std::printf("hook %llu %s\n", n, reply.c_str());
        std::fflush(stdout);
      };
    };
    // Lines are read from the descriptor, not through stdin's FILE: the
    // program's exit flushes every stream, which would wait for the lock a
    // blocked stdin read holds.
    std::string pending;
    // Splits buffered input at line feeds, without the feed. A read that ends input or fails ends
    // the loop and the thread; text after the last line feed is never returned.
    auto next_line = [&pending](std::string& line) {
      for (;;) {
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
          line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          return true;
        }
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof buf);
        // A read interrupted by a signal is retried rather than taken as end of input.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
      }
    };
    for (std::string line; next_line(line);) {
      auto v = platform::json::parse(line);
      // Lines that are not valid JSON objects are skipped silently, with no reply.
      if (!v || !v->is_object()) continue;
      // Navigation is fire-and-forget: it needs a string window and prints nothing.
      if (auto* nav = v->find("navigate"); nav && nav->if_string()) {
        auto* w = v->find("window");
        if (!w || !w->if_string()) continue;
        backend->post_main([backend, label = *w->if_string(), url = *nav->if_string()] {
          platform::shellfw::gtk_page_navigate(*backend, label, url);
        });
        continue;
      }
      // For "uri" the key's value is the window label, and the reply is a "uri" line with no id.
      if (auto* uri = v->find("uri"); uri && uri->if_string()) {
        backend->post_main([backend, label = *uri->if_string()] {
          std::lock_guard l(out);
          std::printf("uri %s\n", platform::shellfw::gtk_page_uri(*backend, label).c_str());
          std::fflush(stdout);
        });
        continue;
      }
      // Every request below needs an id that converts to an unsigned 64-bit number and a string
      // window; otherwise it is dropped.
      auto* id = v->find("id");
      auto* window = text_of(*v, "window");
      if (!id || !id->to_u64() || !window) continue;
      auto n = static_cast<unsigned long long>(*id->to_u64());
      // The first matching key wins, so a line holding both "click" and "layout" is treated as a
      // click.
      if (auto* name = text_of(*v, "click")) {
        auto* role = text_of(*v, "role");
        // The scripts read name, role and selector from these argument pairs; the role falls back
        // to "button".
        backend->post_main([backend, w = *window,
                            args = std::vector<std::pair<std::string, std::string>>{{"name", *name},
                                                                                    {"role", role ? *role : "button"}},
                            done = answer(n)] { fw::gtk::run_in_page(*backend, w, kClickScript, args, done); });
        continue;
      }
      if (auto* selector = text_of(*v, "layout")) {
        backend->post_main([backend, w = *window,
                            args = std::vector<std::pair<std::string, std::string>>{{"selector", *selector}},
                            done = answer(n)] { fw::gtk::run_in_page(*backend, w, kLayoutScript, args, done); });
        continue;
      }
      // Only the key's presence matters. Show, unminimize and focus run in that order, and the
      // first failure stops the rest and gives the error reply.
      if (v->find("present")) {
        backend->post_main([backend, w = *window, done = answer(n)] {
          auto failed = backend->show(w);
          if (!failed) failed = backend->unminimize(w);
          if (!failed) failed = backend->focus(w);
          done(failed ? R"({"ok":false,"error":"the window cannot be shown"})" : R"({"ok":true,"value":null})");
        });
        continue;
      }
      if (v->find("inspect")) {
        backend->post_main([backend, w = *window, done = answer(n)] { done(inspect(*backend, w)); });
        continue;
      }
      // Entries of the array that are not strings are left out of the label path.
      if (auto* path = v->find("activate"); path && path->if_array()) {
        std::vector<std::string> labels;
        for (auto& p : *path->if_array())
          if (p.if_string()) labels.push_back(*p.if_string());
        backend->post_main([backend, w = *window, labels, done = answer(n)] { done(activate(*backend, w, labels)); });
        continue;
      }
      if (auto* selector = text_of(*v, "read")) {
        backend->post_main([backend, w = *window,
                            args = std::vector<std::pair<std::string, std::string>>{{"selector", *selector}},
                            done = answer(n)] { fw::gtk::run_in_page(*backend, w, kReadScript, args, done); });
        continue;
      }
      // Both command and args must be strings here; a line lacking either is dropped without a
      // reply.
      auto* command = text_of(*v, "command");
      auto* args = text_of(*v, "args");
      if (!command || !args) continue;
      backend->post_main([backend, n, w = *window, c = *command, a = *args, done = answer(n)] {
        platform::shellfw::gtk_evaluate_bridge_call(*backend, w, c, a, done);
      });
    }
  }).detach();
}

}  // namespace kelm::shell
