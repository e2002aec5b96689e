#pragma once

// The GTK backend's tray: one menu, shown by whichever host the desktop has.
// A StatusNotifierItem of our own over D-Bus (its menu exported over
// com.canonical.dbusmenu) where a StatusNotifier watcher runs, an XEmbed
// icon (GtkStatusIcon) where none does. Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shellfw/shellfw.hpp"

typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _DbusmenuServer DbusmenuServer;

namespace kelm::platform::shellfw::gtk {

struct TrayEvents {
  std::function<void(const std::string& item_id)> chosen;
  std::function<void(const TrayIconEvent&)> icon;
  std::function<void()> popup_menu;  // at the pointer
  std::function<void()> changed;     // a host came or went
};

// What every host is given to draw.
struct TrayLook {
  std::string id;
  std::string title;
  std::string tooltip;
  std::vector<unsigned char> rgba;  // the template figure, straight alpha
  int width = 0, height = 0;
  std::string icon_name;        // a symbolic icon in icon_theme_path; empty: none
  std::string icon_theme_path;  // the icon theme folder of our own
  bool menu_on_left_click = true;
};

class StatusNotifierItem {
 public:
  StatusNotifierItem(const TrayLook& look, const std::vector<TrayItem>& items, TrayEvents events);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_item_text(const std::string& id, const std::string& text);
  void set_item_enabled(const std::string& id, bool enabled);
  void set_tooltip(const std::string& text);
  // Registered with a watcher that has a host: some panel shows the item.
  bool shown() const { return registered_ && host_; }
  // Whether it is known by now that a watcher exists or not.
  bool settled() const { return settled_; }

  struct Glue;  // the C callbacks

 private:
  friend struct Glue;
  void connected(GDBusConnection* bus);
  void watcher_appeared();
  void watcher_vanished();
  void registered(bool ok);
  void read_host();
  void set_state(bool settled, bool registered, bool host);
  void emit(const char* signal);
  GVariant* property(const char* name);

  TrayLook look_;
  TrayEvents events_;
  std::vector<unsigned char> pixmap_;  // IconPixmap's ARGB words
  std::string bus_name_;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  unsigned object_ = 0, owner_ = 0, watch_ = 0, host_signals_ = 0;
  bool name_owned_ = false, watcher_ = false;
  bool settled_ = false, registered_ = false, host_ = false;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  std::map<std::string, DbusmenuMenuitem*> menu_items_;
};

class XEmbedIcon {
 public:
  XEmbedIcon(const TrayLook& look, TrayEvents events);
  ~XEmbedIcon();
  XEmbedIcon(const XEmbedIcon&) = delete;
  XEmbedIcon& operator=(const XEmbedIcon&) = delete;

  void set_visible(bool visible);
  void set_tooltip(const std::string& text);
  // Visible and embedded by an XEmbed tray.
  bool shown() const;

  struct Glue;

 private:
  friend struct Glue;
  void paint();

  TrayLook look_;
  TrayEvents events_;
  GtkStatusIcon* icon_ = nullptr;
};

// The tray as the backend keeps it.
class Tray {
 public:
  Tray(const TrayLook& look, const std::vector<TrayItem>& items, TrayEvents events);
  ~Tray();
  Status set_item_text(const std::string& id, const std::string& text);
  Status set_item_enabled(const std::string& id, bool enabled);
  void set_tooltip(const std::string& text);
  bool shown() const;

 private:
  void follow_hosts();

  TrayEvents events_;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::unique_ptr<StatusNotifierItem> sni_;
  std::unique_ptr<XEmbedIcon> xembed_;
};

}  // namespace kelm::platform::shellfw::gtk
