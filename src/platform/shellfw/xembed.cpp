// The tray where no StatusNotifier watcher runs: an XEmbed icon
// (GtkStatusIcon) with the same click, menu and tooltip. The figure is drawn
// in the tray's own foreground colour when the tray names one
// (_NET_SYSTEM_TRAY_COLORS), else light inside a dark rim.

#include "platform/shellfw/tray_hosts.hpp"
#include "platform/shellfw/tray_image.hpp"

// After our headers: Xlib defines Status, None and more as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <optional>

// GtkStatusIcon is the XEmbed tray icon GTK 3 has; it is deprecated only in
// favour of StatusNotifier hosts, which the other path serves.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace kelm::platform::shellfw::gtk {
namespace {

// The foreground colour the screen's XEmbed tray asks its icons to use.
std::optional<Rgb> tray_foreground() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
  ::Window manager = XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False));
  if (manager == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  int status = XGetWindowProperty(x, manager, XInternAtom(x, "_NET_SYSTEM_TRAY_COLORS", False), 0, 12, False,
                                  XA_CARDINAL, &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<Rgb> fg;
  if (status == Success && data && type == XA_CARDINAL && format == 32 && count >= 3) {
    // 16-bit channels, each in one long.
    auto* v = reinterpret_cast<unsigned long*>(data);
    fg = Rgb{static_cast<std::uint8_t>((v[0] & 0xFFFF) >> 8), static_cast<std::uint8_t>((v[1] & 0xFFFF) >> 8),
             static_cast<std::uint8_t>((v[2] & 0xFFFF) >> 8)};
  }
  if (data) XFree(data);
  return fg;
}

TrayIconEvent::Kind kind_of(const GdkEventButton* e) {
  return e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                                                      : TrayIconEvent::Kind::Click;
}

MouseButton button_of(const GdkEventButton* e) {
  if (e->button == 3) return MouseButton::Right;
  if (e->button == 2) return MouseButton::Middle;
  return MouseButton::Left;
}

}  // namespace

struct XEmbedIcon::Glue {
  static gboolean press(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<XEmbedIcon*>(data);
    if (self->events_.icon) self->events_.icon({kind_of(e), button_of(e), ButtonState::Down});
    return FALSE;
  }
  static gboolean release(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<XEmbedIcon*>(data);
    if (self->events_.icon) self->events_.icon({TrayIconEvent::Kind::Click, button_of(e), ButtonState::Up});
    return FALSE;
  }
  static void activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<XEmbedIcon*>(data);
    if (self->look_.menu_on_left_click && self->events_.popup_menu) self->events_.popup_menu();
  }
  static void popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<XEmbedIcon*>(data);
    if (self->events_.popup_menu) self->events_.popup_menu();
  }
  static void embedded(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<XEmbedIcon*>(data);
    self->paint();  // the tray that took the icon may name its colours
    if (self->events_.changed) self->events_.changed();
  }
};

XEmbedIcon::XEmbedIcon(const TrayLook& look, TrayEvents events) : look_(look), events_(std::move(events)) {
  icon_ = gtk_status_icon_new();
  gtk_status_icon_set_visible(icon_, FALSE);
  gtk_status_icon_set_name(icon_, look_.id.c_str());
  gtk_status_icon_set_title(icon_, look_.title.c_str());
  gtk_status_icon_set_tooltip_text(icon_, look_.tooltip.c_str());
  paint();
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(Glue::press), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(Glue::release), this);
  g_signal_connect(icon_, "activate", G_CALLBACK(Glue::activate), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(Glue::popup), this);
  g_signal_connect(icon_, "notify::embedded", G_CALLBACK(Glue::embedded), this);
}

XEmbedIcon::~XEmbedIcon() {
  g_signal_handlers_disconnect_by_data(icon_, this);
  gtk_status_icon_set_visible(icon_, FALSE);
  g_object_unref(icon_);
}

void XEmbedIcon::paint() {
  std::vector<unsigned char> px;
  if (auto fg = tray_foreground())
    px = figure_in(look_.rgba, *fg);
  else
    px = figure_on_any_panel(look_.rgba, look_.width, look_.height);
  if (px.empty()) return;
  GBytes* bytes = g_bytes_new(px.data(), px.size());
  GdkPixbuf* pix =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, look_.width, look_.height, look_.width * 4);
  gtk_status_icon_set_from_pixbuf(icon_, pix);
  g_object_unref(pix);
  g_bytes_unref(bytes);
}

void XEmbedIcon::set_visible(bool visible) {
  if (static_cast<bool>(gtk_status_icon_get_visible(icon_)) == visible) return;
  gtk_status_icon_set_visible(icon_, visible);
  if (events_.changed) events_.changed();
}

void XEmbedIcon::set_tooltip(const std::string& text) {
  look_.tooltip = text;
  gtk_status_icon_set_tooltip_text(icon_, text.c_str());
}

bool XEmbedIcon::shown() const { return gtk_status_icon_get_visible(icon_) && gtk_status_icon_is_embedded(icon_); }

}  // namespace kelm::platform::shellfw::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
