// The application menu of the GTK backend: a menu bar above the page of
// every window with a frame, built from the menu model, and what each of its
// entries does.

#include "platform/shellfw/gtk_internal.hpp"

namespace kelm::platform::shellfw::gtk {
namespace {

// Each activate handler owns one of these, holding the backend, the node id and the label of the
// window whose menu bar holds the item. The same model id then acts on whichever window's copy was
// chosen.
struct MenuRef {
  GtkBackend* owner;
  std::string id;
  std::string window;
};

// GLib calls this as the destroy notifier of the activate connection, so each MenuRef is freed
// when its handler is disconnected.
void free_menu_ref(gpointer data, GClosure*) { delete static_cast<MenuRef*>(data); }

// Copies the three fields and posts menu_chosen, so the action runs from the loop after the
// activate signal returns. It does not depend on the MenuRef still existing by then.
void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<MenuRef*>(data);
  ref->owner->post_main([owner = ref->owner, id = ref->id, window = ref->window] { owner->menu_chosen(id, window); });
}

// Side, in pixels, of the square that the window icon is scaled to for the About box.
constexpr int kAboutLogoSize = 128;

}  // namespace

// Builds a new widget tree from menu_ for one window. Each call appends its widgets to
// menu_widgets_, so with two framed windows an id lists two widgets, and set_menu_text relabels
// both.
GtkWidget* GtkBackend::build_menubar(const std::string& window_label) {
  GtkWidget* bar = gtk_menu_bar_new();
  // A std::function rather than a plain lambda, so that the lambda can call itself for nested
  // submenus.
  std::function<void(GtkWidget*, const std::vector<MenuNode>&)> add = [&](GtkWidget* shell,
                                                                          const std::vector<MenuNode>& nodes) {
    for (auto& n : nodes) {
      GtkWidget* w = nullptr;
      // A predefined node with empty text is a separator: it gets no label, no entry in
      // menu_widgets_ and no handler.
      if (n.kind == MenuKind::Predefined && n.text.empty()) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label(n.text.c_str());
        menu_widgets_[n.id].push_back(w);
      }
      // Submenu titles are registered in menu_widgets_ too, so set_menu_text can rename them. They
      // get no activate handler.
      if (n.kind == MenuKind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        add(sub, n.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      } else if (!n.text.empty()) {
        g_signal_connect_data(w, "activate", G_CALLBACK(on_menu_item), new MenuRef{this, n.id, window_label},
                              free_menu_ref, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
    }
  };
  add(bar, menu_);
  return bar;
}

void GtkBackend::show_about(WindowRecord* rec) {
  GdkPixbuf* logo = nullptr;
  // With no configured icon the dialog has no logo. Otherwise a 256 by 256 icon, for example, is
  // scaled down to 128 by 128.
  if (default_icon_) logo = gdk_pixbuf_scale_simple(default_icon_, kAboutLogoSize, kAboutLogoSize, GDK_INTERP_HYPER);
  // The toolkit keeps one About box per parent and hides it when it is closed.
  gtk_show_about_dialog(rec ? GTK_WINDOW(rec->window) : nullptr, "program-name", config_.product_name.c_str(),
                        "version", config_.version.c_str(), "logo", logo, nullptr);
  if (logo) g_object_unref(logo);
}

// The node and the window are looked up afresh. rec is null if the window has closed since the
// click; window-bound actions then do nothing, while Quit, Hide and About still act.
void GtkBackend::menu_chosen(const std::string& id, const std::string& window_label) {
  MenuNode* node = find_menu_node(menu_, id);
  WindowRecord* rec = find(window_label);
  if (!node) return;
  auto editing = [&](const char* command) {
    if (rec) webkit_web_view_execute_editing_command(rec->view, command);
  };
  switch (node->action) {
    case MenuAction::Quit:
      // Goes through the loop's exit request rather than quitting directly, so the run hook gets
      // its chance to prevent the exit.
      if (loop_.exit_request) loop_.exit_request(0);
      break;
    case MenuAction::CloseWindow:
      // Closing like the title bar's button does, so the window's close handling runs as usual.
      if (rec) gtk_window_close(GTK_WINDOW(rec->window));
      break;
    case MenuAction::Hide:
      // Hidden windows come back only through the tray; while no host shows
      // it they go to the task bar instead, as closing the main window does.
      for (auto& [label, w] : windows_) {
        // Hide applies to every window, not only the one whose menu was used.
        if (tray_shown())
          hide_window(w.get());
        else if (gtk_widget_get_visible(w->window))
          gtk_window_iconify(GTK_WINDOW(w->window));
      }
      break;
    case MenuAction::Minimize:
      if (rec) gtk_window_iconify(GTK_WINDOW(rec->window));
      break;
    case MenuAction::Zoom:
      if (rec) {
        if (gtk_window_is_maximized(GTK_WINDOW(rec->window)))
          gtk_window_unmaximize(GTK_WINDOW(rec->window));
        else
          gtk_window_maximize(GTK_WINDOW(rec->window));
      }
      break;
    case MenuAction::FullScreen:
      if (rec) {
        GdkWindow* gw = gtk_widget_get_window(rec->window);
        // A window not yet realized has no GdkWindow and counts as not full screen.
        bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
        if (full)
          gtk_window_unfullscreen(GTK_WINDOW(rec->window));
        else
          gtk_window_fullscreen(GTK_WINDOW(rec->window));
      }
      break;
    case MenuAction::About: show_about(rec); break;
    // Editing commands go to the web view of the window whose menu was used; without that window
    // they do nothing.
    case MenuAction::Undo: editing(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuAction::Redo: editing(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuAction::Cut: editing(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuAction::Copy: editing(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuAction::Paste: editing(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuAction::SelectAll: editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuAction::None: break;
  }
}

// Only the top level: ids and kinds, without children.
std::optional<std::vector<MenuEntry>> GtkBackend::app_menu() { return entries_of(menu_); }

Result<std::vector<MenuEntry>> GtkBackend::submenu_items(const std::string& id) {
  MenuNode* n = find_menu_node(menu_, id);
  // Fails both for an unknown id and for an id that names a leaf.
  if (!n || n->kind != MenuKind::Submenu) return Failure{"no submenu " + id};
  return entries_of(n->children);
}

Result<std::string> GtkBackend::menu_text(const std::string& id) {
  MenuNode* n = find_menu_node(menu_, id);
  if (!n) return Failure{"no menu item " + id};
  return n->text;
}

Status GtkBackend::set_menu_text(const std::string& id, const std::string& text) {
  MenuNode* n = find_menu_node(menu_, id);
  if (!n) return Failure{"no menu item " + id};
  n->text = text;
  // The model is updated too, so bars built later get the new text. For a separator id, operator[]
  // adds an empty list and only the model changes.
  for (GtkWidget* w : menu_widgets_[id]) gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
  return std::nullopt;
}

}  // namespace kelm::platform::shellfw::gtk
