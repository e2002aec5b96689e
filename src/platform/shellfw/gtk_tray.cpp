// The tray of the GTK backend: an AppIndicator (its menu, a title for the
// tooltip, the template image as a symbolic icon).

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "platform/shellfw/gtk_internal.hpp"

namespace kelm::platform::shellfw::gtk {
namespace {

struct ItemRef {
  GtkBackend* owner;
  std::string id;
};

void on_tray_item(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<ItemRef*>(data);
  ref->owner->post_main([owner = ref->owner, id = ref->id] { owner->tray_chosen(id); });
}

void free_item_ref(gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }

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

void GtkBackend::tray_chosen(const std::string& id) {
  if (!tray_spec_ || !tray_spec_->on_menu || !tray_app_) return;
  if (auto app = tray_app_->lock()) tray_spec_->on_menu(*app, id);
}

}  // namespace kelm::platform::shellfw::gtk
