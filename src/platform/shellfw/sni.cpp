// The tray as a StatusNotifierItem of our own: the item on the session bus,
// registered with the org.kde.StatusNotifierWatcher, its menu exported by
// libdbusmenu-glib. A left click (Activate) reaches the icon handler as a
// left-button release; the host shows the menu on a right click.

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include "platform/shellfw/tray_hosts.hpp"
#include "platform/shellfw/tray_image.hpp"

namespace kelm::platform::shellfw::gtk {
namespace {

// Object path where the item's interface is exported; hosts read its properties and call its
// methods here, while the Menu property sends them to the separate menu path below.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Parsed in connected() into node_, whose first and only interface is what gets registered at the
// item path; every property here is read-only, which is why the vtable has no setter.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// dbusmenu labels mark mnemonics with "_"; ours have none.
std::string menu_label(const std::string& text) {
  // Each underscore is doubled so none is taken as a mnemonic: "a_b" becomes "a__b", and text
  // without underscores passes through unchanged.
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Builds the a(iiay) list of icon images: one (width, height, bytes) entry when argb has bytes,
// otherwise an empty list, which is how the overlay, attention and tooltip images are reported as
// absent.
GVariant* pixmaps(const std::vector<unsigned char>& argb, int width, int height) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (!argb.empty())
    g_variant_builder_add(&b, "(ii@ay)", width, height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  return g_variant_builder_end(&b);
}

// True only for a cancelled operation; the destructor cancels cancel_, so callbacks that see this
// must return before touching data, because the item may already be gone.
bool cancelled(GError* err) { return err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

struct StatusNotifierItem::Glue {
  // Reply to the asynchronous g_bus_get started in the constructor; the cancellation check comes
  // before data is cast, since the item may have been destroyed.
  static void bus_ready(GObject*, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_finish(res, &err);
    if (cancelled(err)) {
      g_error_free(err);
      return;
    }
    auto* self = static_cast<StatusNotifierItem*>(data);
    if (err) g_error_free(err);
    if (!bus) {
      // Settled but not shown: no bus means no watcher can ever answer, so waiting on it is over.
      self->set_state(true, false, false);  // no session bus: no watcher either
      return;
    }
    self->connected(bus);
  }

  // Any call gets an empty reply; Scroll and unknown methods do nothing else.
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string m = method;
    if (m == "Activate") {
      // With menu_on_left_click, a left click opens the menu rather than reaching the icon
      // handler; property() reports the same flag as ItemIsMenu.
      if (self->look_.menu_on_left_click) {
        if (self->events_.popup_menu) self->events_.popup_menu();
      } else if (self->events_.icon) {
        self->events_.icon({TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
      }
    } else if (m == "SecondaryActivate") {
      // SecondaryActivate is passed on as a middle-button click.
      if (self->events_.icon) self->events_.icon({TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up});
    } else if (m == "ContextMenu") {
      if (self->events_.popup_menu) self->events_.popup_menu();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // A null from property() becomes UnknownProperty for the caller.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer data) {
    GVariant* v = static_cast<StatusNotifierItem*>(data)->property(name);
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
  }

  // Registering with the watcher needs both the owned bus name and a present watcher;
  // name_acquired and watcher_appeared each check the other flag, so whichever arrives second
  // makes the call.
  static void name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->name_owned_ = true;
    if (self->watcher_) self->watcher_appeared();
  }

  static void name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->name_owned_ = false;
    // Losing the name ends registration: the state settles as not shown.
    self->set_state(true, false, false);
  }

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->watcher_ = true;
    if (self->name_owned_) self->watcher_appeared();
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<StatusNotifierItem*>(data)->watcher_vanished();
  }

  // A non-null reply means the watcher accepted the item; a refusal is logged and reported to
  // registered() as false.
  static void register_done(GObject* source, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (cancelled(err)) {
      g_error_free(err);
      return;
    }
    if (err) {
      g_warning("the StatusNotifier watcher refused the tray item: %s", err->message);
      g_error_free(err);
    }
    if (r) g_variant_unref(r);
    static_cast<StatusNotifierItem*>(data)->registered(r != nullptr);
  }

  // Anything but a boolean inside the returned variant, or a failed call, counts as no host;
  // registered_ is kept and the state is marked settled.
  static void host_read(GObject* source, GAsyncResult* res, gpointer data) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (cancelled(err)) {
      g_error_free(err);
      return;
    }
    auto* self = static_cast<StatusNotifierItem*>(data);
    bool host = false;
    if (r) {
      GVariant* inner = nullptr;
      g_variant_get(r, "(v)", &inner);
      if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(inner);
      if (inner) g_variant_unref(inner);
      g_variant_unref(r);
    }
    if (err) g_error_free(err);
    self->set_state(true, self->registered_, host);
  }

  // Host registrations set host true without a read; an unregistration triggers a fresh read,
  // since the watcher may still know other hosts.
  static void watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                             gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string s = signal;
    if (s == "StatusNotifierHostRegistered") {
      self->set_state(self->settled_, self->registered_, true);
    } else if (s == "StatusNotifierHostUnregistered") {
      self->read_host();  // another host may still be there
    }
  }

  // The item id was attached as object data in the constructor; only items with an id have this
  // handler connected.
  static void menu_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kelm-id"));
    if (id && self->events_.chosen) self->events_.chosen(id);
  }
};

// pixmap_ is computed once from look.rgba and served for every IconPixmap read.
StatusNotifierItem::StatusNotifierItem(const TrayLook& look, const std::vector<TrayItem>& items, TrayEvents events)
    : look_(look),
      events_(std::move(events)),
      pixmap_(argb_network_order(figure_on_any_panel(look.rgba, look.width, look.height))) {
  // The counter keeps bus names unique for several items in one process: with pid 4321, the second
  // item owns "org.kde.StatusNotifierItem-4321-2".
  static int count = 0;
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
  // The menu items exist from the start, so texts set before the bus is
  // there are the ones exported.
  menu_root_ = dbusmenu_menuitem_new();
  // An empty id makes a separator, which is not put in menu_items_, so text and enabled calls for
  // it do nothing. With a repeated id, the later item replaces the earlier one in the map, but
  // both stay in the menu.
  for (auto& item : items) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
    if (item.id.empty()) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item.text).c_str());
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      g_object_set_data_full(G_OBJECT(mi), "kelm-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(Glue::menu_activated), this);
      menu_items_[item.id] = mi;
    }
    dbusmenu_menuitem_child_append(menu_root_, mi);
    // The root holds its own reference to the child, so menu_items_ holds no reference of its own;
    // its pointers last as long as menu_root_.
    g_object_unref(mi);  // the root holds it
  }
  // cancel_ is shared by the bus lookup and every later watcher call, so one cancel in the
  // destructor stops them all.
  cancel_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, cancel_, Glue::bus_ready, this);
}

// Cancels first so that pending replies return early, then drops the bus subscriptions, watches
// and object registration that pass this as data. Menu handlers are disconnected because the items
// may outlive the item through the menu server.
StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(cancel_);
  if (bus_) {
    if (host_signals_) g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
  }
  for (auto& [id, mi] : menu_items_) g_signal_handlers_disconnect_by_data(mi, this);
  if (menu_server_) g_object_unref(menu_server_);
  if (menu_root_) g_object_unref(menu_root_);
  if (node_) g_dbus_node_info_unref(node_);
  if (bus_) g_object_unref(bus_);
  g_object_unref(cancel_);
}

// Keeps the connection reference returned by g_bus_get_finish; the destructor releases it.
void StatusNotifierItem::connected(GDBusConnection* bus) {
  bus_ = bus;
  node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {Glue::method_call, Glue::get_property, nullptr, {}};
  GError* err = nullptr;
  object_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable, this, nullptr, &err);
  // On failure no menu server, name or watch is set up, and the state settles as not shown.
  if (!object_) {
    g_warning("the tray item could not be put on the session bus: %s", err ? err->message : "");
    if (err) g_error_free(err);
    set_state(true, false, false);
    return;
  }
  // The menu server finds the same (shared) session bus connection.
  menu_server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(menu_server_, menu_root_);
  // Owning the name leads to name_acquired, and the watch leads to watcher_appeared; together
  // these drive registration.
  owner_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, Glue::name_acquired,
                                        Glue::name_lost, this, nullptr);
  watch_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, Glue::watcher_appeared,
                                          Glue::watcher_vanished, this, nullptr);
  // Delivers every signal from the watcher's object, and watcher_signal picks out the host
  // registration signals.
  host_signals_ = g_dbus_connection_signal_subscribe(bus_, kWatcher, kWatcher, nullptr, kWatcherPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, Glue::watcher_signal, this, nullptr);
}

void StatusNotifierItem::watcher_appeared() {
  // Registers under the unique bus name; the reply goes to register_done, and cancel_ stops it if
  // the item is destroyed first.
  g_dbus_connection_call(bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                         Glue::register_done, this);
}

// Clearing watcher_ makes read_host do nothing until the watcher returns; when it does,
// watcher_appeared registers again if the name is still owned.
void StatusNotifierItem::watcher_vanished() {
  watcher_ = false;
  set_state(true, false, false);
}

void StatusNotifierItem::registered(bool ok) {
  if (!ok) {
    set_state(true, false, false);
    return;
  }
  registered_ = true;
  read_host();
}

// Asks the watcher, through the standard Properties interface, whether any host is registered; the
// reply goes to host_read.
void StatusNotifierItem::read_host() {
  if (!bus_ || !watcher_) return;
  g_dbus_connection_call(bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancel_, Glue::host_read, this);
}

// Calls changed only when shown() or settled_ actually flips, so repeated set_state(true, false,
// false) calls notify once.
void StatusNotifierItem::set_state(bool settled, bool registered, bool host) {
  bool was = shown(), was_settled = settled_;
  settled_ = settled;
  registered_ = registered;
  host_ = host;
  if ((was != shown() || was_settled != settled_) && events_.changed) events_.changed();
}

// Does nothing until connected() has put the object on the bus.
void StatusNotifierItem::emit(const char* signal) {
  if (!bus_ || !object_) return;
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

// Values are built on each read from look_ and fixed constants; unknown names return null, which
// get_property turns into an error.
GVariant* StatusNotifierItem::property(const char* name) {
  std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(look_.id.c_str());
  if (n == "Title") return g_variant_new_string(look_.title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconThemePath") return g_variant_new_string(look_.icon_theme_path.c_str());
  if (n == "IconName") return g_variant_new_string(look_.icon_name.c_str());
  if (n == "IconPixmap") return pixmaps(pixmap_, look_.width, look_.height);
  if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName") return g_variant_new_string("");
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps({}, 0, 0);
  // The tooltip text goes in the third field; the icon name, image list and last string are empty.
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}, 0, 0), look_.tooltip.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(look_.menu_on_left_click);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Unknown ids and separators are ignored; the label is escaped the same way as in the constructor,
// and dbusmenu publishes the change itself.
void StatusNotifierItem::set_item_text(const std::string& id, const std::string& text) {
  auto it = menu_items_.find(id);
  if (it != menu_items_.end())
    dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(text).c_str());
}

void StatusNotifierItem::set_item_enabled(const std::string& id, bool enabled) {
  auto it = menu_items_.find(id);
  if (it != menu_items_.end()) dbusmenu_menuitem_property_set_bool(it->second, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
}

// Stores the text before signalling, so hosts that re-read ToolTip on NewToolTip get the new
// value; before the bus is ready, the text is only stored.
void StatusNotifierItem::set_tooltip(const std::string& text) {
  look_.tooltip = text;
  emit("NewToolTip");
}

}  // namespace kelm::platform::shellfw::gtk
