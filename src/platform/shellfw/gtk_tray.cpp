// The tray (an AppIndicator: its menu, a title for the tooltip, the template
// image as a symbolic icon) and the application menu bar of the GTK backend.

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "platform/shellfw/gtk_internal.hpp"

namespace kelm::platform::shellfw::gtk {
namespace {

struct ItemRef {
  GtkBackend* owner;
  std::string id;
};

struct MenuRef {
  GtkBackend* owner;
  std::string id;
  std::string window;
};

void on_tray_item(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<ItemRef*>(data);
  ref->owner->post_main([owner = ref->owner, id = ref->id] { owner->tray_chosen(id); });
}

void free_item_ref(gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }
void free_menu_ref(gpointer data, GClosure*) { delete static_cast<MenuRef*>(data); }

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<MenuRef*>(data);
  ref->owner->post_main([owner = ref->owner, id = ref->id, window = ref->window] {
    MenuNode n{id, MenuKind::Predefined, "", MenuAction::None, {}};
    owner->menu_chosen(n, window);
  });
}

// The icon as a PNG file the indicator can name. Symbolic icons are drawn
// in the panel's own colour, as a template image is.
std::optional<std::filesystem::path> write_icon(const TraySpec& spec, const std::string& dir) {
  if (spec.rgba.size() != static_cast<std::size_t>(spec.width * spec.height * 4)) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto path = std::filesystem::path(dir) / (spec.id + (spec.template_image ? "-symbolic.png" : ".png"));
  GdkPixbuf* pix = gdk_pixbuf_new_from_data(spec.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.width, spec.height,
                                            spec.width * 4, nullptr, nullptr);
  GError* err = nullptr;
  gboolean ok = gdk_pixbuf_save(pix, path.c_str(), "png", &err, nullptr);
  g_object_unref(pix);
  if (err) g_error_free(err);
  if (!ok) return std::nullopt;
  return path;
}

}  // namespace

Status GtkBackend::create_tray(const TraySpec& spec, App app) {
  if (indicator_) return Failure{"the tray already exists"};
  auto dir = data_dir();
  if (!dir) return Failure{"no data directory for the tray icon"};
  auto icon = write_icon(spec, *dir);
  if (!icon) return Failure{"the tray icon could not be written"};

  GtkWidget* menu = gtk_menu_new();
  for (auto& item : spec.items) {
    GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    if (!item.id.empty()) {
      g_signal_connect_data(w, "activate", G_CALLBACK(on_tray_item), new ItemRef{this, item.id}, free_item_ref,
                            GConnectFlags(0));
      tray_items_[item.id] = w;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);

  std::string name = icon->stem().string();
  indicator_ = app_indicator_new_with_path(spec.id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           icon->parent_path().c_str());
  if (!indicator_) return Failure{"the tray icon could not be made"};
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The indicator has no tooltip; its title is what panels show instead.
  app_indicator_set_title(indicator_, spec.tooltip.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  tray_spec_ = spec;
  tray_app_ = app.weak();
  return std::nullopt;
}

Status GtkBackend::set_tray_item_text(const std::string& id, const std::string& text) {
  auto it = tray_items_.find(id);
  if (it == tray_items_.end()) return Failure{"no tray item " + id};
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  return std::nullopt;
}

Status GtkBackend::set_tray_item_enabled(const std::string& id, bool enabled) {
  auto it = tray_items_.find(id);
  if (it == tray_items_.end()) return Failure{"no tray item " + id};
  gtk_widget_set_sensitive(it->second, enabled);
  return std::nullopt;
}

Status GtkBackend::set_tray_tooltip(const std::string& text) {
  if (!indicator_) return Failure{"no tray"};
  app_indicator_set_title(indicator_, text.c_str());
  return std::nullopt;
}

// --- application menu

GtkWidget* GtkBackend::build_menubar(const std::string& window_label) {
  GtkWidget* bar = gtk_menu_bar_new();
  std::function<void(GtkWidget*, const std::vector<MenuNode>&)> add = [&](GtkWidget* shell,
                                                                          const std::vector<MenuNode>& nodes) {
    for (auto& n : nodes) {
      GtkWidget* w = nullptr;
      if (n.kind == MenuKind::Predefined && n.text.empty()) {
        w = gtk_separator_menu_item_new();
      } else {
        w = gtk_menu_item_new_with_label(n.text.c_str());
        menu_widgets_[n.id].push_back(w);
      }
      if (n.kind == MenuKind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        add(sub, n.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      } else if (!n.text.empty()) {
        bool acts = n.action != MenuAction::Services && n.action != MenuAction::HideOthers &&
                    n.action != MenuAction::ShowAll && n.action != MenuAction::None;
        gtk_widget_set_sensitive(w, acts);
        g_signal_connect_data(w, "activate", G_CALLBACK(on_menu_item), new MenuRef{this, n.id, window_label},
                              free_menu_ref, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
    }
  };
  add(bar, menu_);
  return bar;
}

void GtkBackend::tray_chosen(const std::string& id) {
  if (!tray_spec_ || !tray_spec_->on_menu || !tray_app_) return;
  if (auto app = tray_app_->lock()) tray_spec_->on_menu(*app, id);
}

void GtkBackend::menu_chosen(const MenuNode& chosen, const std::string& window_label) {
  MenuNode* node = find_menu_node(menu_, chosen.id);
  WindowRecord* rec = find(window_label);
  if (!node) return;
  auto editing = [&](const char* command) {
    if (rec) webkit_web_view_execute_editing_command(rec->view, command);
  };
  switch (node->action) {
    case MenuAction::Quit:
      if (loop_.exit_request) loop_.exit_request(0);
      break;
    case MenuAction::CloseWindow:
      if (rec) gtk_window_close(GTK_WINDOW(rec->window));
      break;
    case MenuAction::Hide:
      for (auto& [label, w] : windows_) gtk_widget_hide(w->window);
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
        bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
        if (full)
          gtk_window_unfullscreen(GTK_WINDOW(rec->window));
        else
          gtk_window_fullscreen(GTK_WINDOW(rec->window));
      }
      break;
    case MenuAction::About:
      gtk_show_about_dialog(rec ? GTK_WINDOW(rec->window) : nullptr, "program-name", config_.product_name.c_str(),
                            "version", config_.version.c_str(), nullptr);
      break;
    case MenuAction::Undo: editing(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuAction::Redo: editing(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuAction::Cut: editing(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuAction::Copy: editing(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuAction::Paste: editing(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuAction::SelectAll: editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuAction::Services:
    case MenuAction::HideOthers:
    case MenuAction::ShowAll:
    case MenuAction::None: break;
  }
}

std::optional<std::vector<MenuEntry>> GtkBackend::app_menu() { return entries_of(menu_); }

Result<std::vector<MenuEntry>> GtkBackend::submenu_items(const std::string& id) {
  MenuNode* n = find_menu_node(menu_, id);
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
  for (GtkWidget* w : menu_widgets_[id]) gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
  return std::nullopt;
}

}  // namespace kelm::platform::shellfw::gtk
