// The tray of the GTK backend: one menu, shown by a StatusNotifier host or
// an XEmbed tray.

#include <filesystem>
#include <fstream>

#include "platform/shellfw/gtk_internal.hpp"
#include "platform/shellfw/tray_hosts.hpp"

namespace kelm::platform::shellfw::gtk {
namespace {

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* events = static_cast<TrayEvents*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kelm-id"));
  if (id && events->chosen) events->chosen(id);
}

void popup_at_pointer(GtkWidget* menu) {
  if (GdkEvent* e = gtk_get_current_event()) {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), e);
    gdk_event_free(e);
    return;
  }
  // A host's D-Bus call carries no pointer event, which the newer call
  // needs; the older one finds the pointer itself.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, 0, GDK_CURRENT_TIME);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The figure as a symbolic icon in an icon theme folder of our own, for
// hosts that draw symbolic icons in the panel's colour.
std::optional<std::string> write_symbolic_icon(const TraySpec& spec, const std::string& data_dir) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(data_dir) / "icons";
  fs::path dir = root / "hicolor" / "scalable" / "apps";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / (spec.id + "-symbolic.svg");
  fs::path part = dir / (spec.id + "-symbolic.svg.part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << spec.symbolic_svg;
    if (!out.flush()) return std::nullopt;
  }
  fs::rename(part, file, ec);
  if (ec) return std::nullopt;
  return root.string();
}

}  // namespace

Tray::Tray(const TrayLook& look, const std::vector<TrayItem>& items, TrayEvents events) : events_(std::move(events)) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (auto& item : items) {
    GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    if (!item.id.empty()) {
      g_object_set_data_full(G_OBJECT(w), "kelm-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_tray_item), &events_);
      items_[item.id] = w;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
  }
  gtk_widget_show_all(menu_);

  TrayEvents inner = events_;
  inner.popup_menu = [this] { popup_at_pointer(menu_); };
  inner.changed = [this] { follow_hosts(); };
  xembed_ = std::make_unique<XEmbedIcon>(look, inner);
  sni_ = std::make_unique<StatusNotifierItem>(look, items, inner);
}

Tray::~Tray() {
  sni_.reset();
  xembed_.reset();
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

// The XEmbed icon stands in only once it is known that no StatusNotifier
// host shows the item, so a panel that is both never shows two icons.
void Tray::follow_hosts() {
  if (xembed_ && sni_) xembed_->set_visible(sni_->settled() && !sni_->shown());
  if (events_.changed) events_.changed();
}

Status Tray::set_item_text(const std::string& id, const std::string& text) {
  auto it = items_.find(id);
  if (it == items_.end()) return Failure{"no tray item " + id};
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  sni_->set_item_text(id, text);
  return std::nullopt;
}

Status Tray::set_item_enabled(const std::string& id, bool enabled) {
  auto it = items_.find(id);
  if (it == items_.end()) return Failure{"no tray item " + id};
  gtk_widget_set_sensitive(it->second, enabled);
  sni_->set_item_enabled(id, enabled);
  return std::nullopt;
}

void Tray::set_tooltip(const std::string& text) {
  sni_->set_tooltip(text);
  xembed_->set_tooltip(text);
}

bool Tray::shown() const { return sni_->shown() || xembed_->shown(); }

Status GtkBackend::create_tray(const TraySpec& spec, App app) {
  if (tray_) return Failure{"the tray already exists"};
  if (spec.width <= 0 || spec.height <= 0 || spec.rgba.size() != static_cast<std::size_t>(spec.width * spec.height * 4))
    return Failure{"the tray icon is not a " + std::to_string(spec.width) + " x " + std::to_string(spec.height) +
                   " RGBA image"};
  TrayLook look;
  look.id = spec.id;
  look.title = config_.product_name;
  look.tooltip = spec.tooltip;
  look.rgba = spec.rgba;
  look.width = spec.width;
  look.height = spec.height;
  look.menu_on_left_click = spec.menu_on_left_click;
  // Without a folder for the symbolic icon, hosts draw the pixmap.
  auto dir = data_dir();
  if (auto themes = dir && !spec.symbolic_svg.empty() ? write_symbolic_icon(spec, *dir) : std::nullopt) {
    look.icon_name = spec.id + "-symbolic";
    look.icon_theme_path = *themes;
  }
  TrayEvents events;
  // Handlers run from the loop, never inside a host's or GTK's own call.
  events.chosen = [this](const std::string& id) { post_main([this, id] { tray_chosen(id); }); };
  events.icon = [this](const TrayIconEvent& e) { post_main([this, e] { tray_icon_event(e); }); };
  events.changed = [this] { tray_hosts_changed(); };
  tray_spec_ = spec;
  tray_app_ = app.weak();
  tray_ = std::make_shared<Tray>(look, spec.items, std::move(events));
  return std::nullopt;
}

Status GtkBackend::set_tray_item_text(const std::string& id, const std::string& text) {
  if (!tray_) return Failure{"no tray"};
  return tray_->set_item_text(id, text);
}

Status GtkBackend::set_tray_item_enabled(const std::string& id, bool enabled) {
  if (!tray_) return Failure{"no tray"};
  return tray_->set_item_enabled(id, enabled);
}

Status GtkBackend::set_tray_tooltip(const std::string& text) {
  if (!tray_) return Failure{"no tray"};
  tray_->set_tooltip(text);
  return std::nullopt;
}

bool GtkBackend::tray_shown() { return tray_ && tray_->shown(); }

// Hosts report in several steps (the StatusNotifier watcher, then the
// XEmbed icon standing in); the loop hears only real changes, in order.
void GtkBackend::tray_hosts_changed() {
  const bool shown = tray_shown();
  if (shown == tray_reported_shown_) return;
  tray_reported_shown_ = shown;
  post_main([this, shown] {
    if (loop_.tray_hosts) loop_.tray_hosts(shown);
  });
}

void GtkBackend::tray_icon_event(const TrayIconEvent& e) {
  if (!tray_spec_ || !tray_spec_->on_icon || !tray_app_) return;
  if (auto app = tray_app_->lock()) tray_spec_->on_icon(*app, e);
}

void GtkBackend::tray_chosen(const std::string& id) {
  if (!tray_spec_ || !tray_spec_->on_menu || !tray_app_) return;
  if (auto app = tray_app_->lock()) tray_spec_->on_menu(*app, id);
}

}  // namespace kelm::platform::shellfw::gtk
