/*
 * Runs the application's windows on GTK, each holding a WebKit view whose pages are served from
 * memory through the application's own scheme. run() stores the configuration and the Loop hooks,
 * registers that scheme and the exit signals, creates the configured windows, fires Ready, posts
 * setup and enters gtk_main. Every window lives in a WindowRecord keyed by its label; GTK and
 * WebKit signals reach the hooks through that record, and destroying the window drops it. Page
 * messages go to the invoke hook and are answered with an envelope, and emissions from any thread
 * reach the page through post_main, in order. Navigation is held to the own scheme, and a page
 * whose web process ends is loaded again, with a limit.
 */
#include "platform/shellfw/gtk.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/shellfw/bridge.hpp"
#include "platform/log/log.hpp"
#include "platform/shellfw/gtk_internal.hpp"
#include "platform/system/paths.hpp"

namespace kelm::platform::shellfw {

namespace gtk {
namespace {

// A page whose web process keeps ending is loaded again at most this often
// within kReloadSpan, then left as it is.
constexpr std::size_t kReloadsPerSpan = 3;
constexpr std::chrono::seconds kReloadSpan{60};

// A missing leading slash is added, so "index.html" and "/index.html" give the same
// "<scheme>://localhost/index.html", and an empty url gives the root.
std::string page_uri(const std::string& url) {
  std::string path = url;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return std::string(kScheme) + "://localhost" + path;
}

// --- assets through the application's own scheme

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  // The data pointer is the backend registered in run(); a null path is asked for as "/".
  auto* self = static_cast<GtkBackend*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // With no assets callback every request gets an empty text/html body that still carries the CSP
  // header.
  Asset asset = self->config().assets ? self->config().assets(path ? path : "/") : Asset{"", "text/html", true};
  // g_bytes_new copies the asset, so the local Asset may go away once the response is finished.
  auto* bytes = g_bytes_new(asset.bytes.data(), asset.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The Content-Security-Policy header is only sent for assets that ask for it.
  if (asset.with_csp) soup_message_headers_append(headers, "Content-Security-Policy", self->config().csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped here, after the response has been handed to
  // the request.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- the page's calls

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  // The data pointer is the WindowRecord given when the handler was connected in create_window.
  auto* rec = static_cast<WindowRecord*>(data);
  GtkBackend* self = rec->owner;
  JSCContext* context = jsc_value_get_context(value);
  // The context and the reply are held beyond this handler, because the Responder may answer later
  // from another thread; the posted task releases both once the value is returned.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // The page always gets an envelope back, from whichever thread answers.
  Responder responder([self, reply, context](bool ok, std::string payload) {
    std::string envelope = reply_envelope(ok, payload);
    self->post_main([reply, context, envelope] {
      JSCValue* v = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  std::optional<PageCall> call;
  // A message that is not a string, or does not parse as a page call, leaves call empty and is
  // rejected below.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call = read_page_call(text ? text : "");
    g_free(text);
  }
  if (!call) {
    responder.reject("invalid message from the page");
    return TRUE;
  }
  // The label, command, arguments and the Responder go to the invoke hook; returning TRUE tells
  // WebKit the reply is given through the reply object.
  if (self->loop().invoke) self->loop().invoke(Invoke{rec->label, call->command, call->args_json, responder});
  return TRUE;
}

// --- navigation: only the application's own pages

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions go back to WebKit by returning FALSE.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  std::string prefix = std::string(kScheme) + "://localhost/";
  // Only plain navigation actions to the own scheme's localhost are used; new-window actions and
  // any other scheme, such as an https link, are ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      std::string_view(uri).substr(0, prefix.size()) == prefix) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Returning null refuses every request from the page for a new view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }  // no new windows

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  rec->owner->web_process_ended(rec, reason);
}

// A reason not listed falls back to the plain word "ended".
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended by the program";
  }
  return "ended";
}

// The hook may set close_prevented on the event; TRUE then keeps the window open, and without a
// hook the window always closes.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  WindowEvent e{WindowEvent::Kind::CloseRequested};
  if (rec->owner->loop().window_event) rec->owner->loop().window_event(rec->label, e);
  return e.close_prevented ? TRUE : FALSE;
}

// Destroying the window drops its record, so find() no longer sees the label.
void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  rec->owner->window_closed(rec->label);
}

// ev->in picks Focused or Blurred; returning FALSE lets GTK's own focus handling go on.
gboolean on_focus_change(GtkWidget*, GdkEventFocus* ev, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  WindowEvent e{ev->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Blurred};
  if (rec->owner->loop().window_event) rec->owner->loop().window_event(rec->label, e);
  return FALSE;
}

// SIGTERM, SIGINT and SIGHUP all ask the loop to exit with code 0; the source is kept so a later
// signal arrives too.
gboolean on_signal(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (self->loop().exit_request) self->loop().exit_request(0);
  return G_SOURCE_CONTINUE;
}

// The posted function runs once and its idle source is then removed.
gboolean run_posted(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  (*f)();
  return G_SOURCE_REMOVE;
}

// The destroy notify of the idle source deletes the heap copy, even when the source is removed
// without having run.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The configuration's icon, handed to the window manager as copies at the
// sizes panels and title bars use: GDK drops the whole list from
// _NET_WM_ICON when it would pass 262144 values, which a 512-pixel image
// alone does. The full image stays for the About box.
GdkPixbuf* set_default_icon(const Icon& icon) {
  // A non-positive size or an rgba buffer not exactly size*size*4 bytes long gives no icon; a
  // 64-pixel image needs 16384 bytes.
  if (icon.size <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.size) * icon.size * 4) return nullptr;
  // The bytes wrap icon.rgba without a copy, so that buffer must live as long as the pixbuf; run()
  // passes the icon held in config_.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size, icon.size * 4);
  g_bytes_unref(bytes);
  GList* list = nullptr;
  // Sizes below the image's are scaled down and the others reuse the full image: for a 64-pixel
  // icon, 256, 128 and 64 share it and 48, 32 and 16 are scaled.
  for (int size : {256, 128, 64, 48, 32, 16})
    list = g_list_append(list, size < icon.size ? gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER)
                                                : GDK_PIXBUF(g_object_ref(full)));
  gtk_window_set_default_icon_list(list);
  // GTK keeps its own references to the list's pixbufs, so the list is freed here; the returned
  // full image keeps one reference, dropped in the destructor.
  g_list_free_full(list, g_object_unref);
  return full;
}

// True while the window manager shows the window only as an icon (minimised).
bool iconified(GtkWidget* window) {
  // A window without a GdkWindow yet counts as not iconified.
  GdkWindow* gw = gtk_widget_get_window(window);
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
}

}  // namespace

// The thread that constructs the backend is recorded as its main thread.
GtkBackend::GtkBackend(std::string identifier)
    : identifier_(std::move(identifier)), main_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
  if (default_icon_) g_object_unref(default_icon_);
}

std::optional<std::string> GtkBackend::data_dir() {
  auto d = system::data_directory();
  if (!d) return std::nullopt;
  return d->string();
}

// On the main thread the work runs at once, ahead of any work other threads have already queued.
void GtkBackend::post_main(std::function<void()> f) {
  if (on_main_thread()) {
    f();
    return;
  }
  // Always queued from other threads: GLib's invoke would run the work on the
  // caller's thread whenever no loop holds the context (before gtk_main, and
  // after it has returned).
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(f)), free_posted);
}

int GtkBackend::run(const Config& config, Loop loop) {
  config_ = config;
  loop_ = std::move(loop);
  menu_ = default_menu(config_.product_name, config_.package_name);
  // The returned full-size pixbuf is kept in default_icon_ and released in the destructor.
  default_icon_ = set_default_icon(config_.window_icon);

  WebKitWebContext* context = webkit_web_context_get_default();
  // The page needs no caches: it is served from memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The backend is the data pointer that serve_asset reads its configuration from.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, this);

  for (auto& w : config_.windows) {
    // A window that cannot be created ends run() with code 1 before any hook fires.
    if (auto failed = create_window(w)) {
      std::fprintf(stderr, "error while creating window %s: %s\n", w.label.c_str(), failed->text.c_str());
      return 1;
    }
  }
  // Ready reaches the hook before setup, and both come before the main loop starts.
  if (loop_.run_event) loop_.run_event(RunEvent::Kind::Ready, 0);
  post_main([this] {
    if (loop_.setup) loop_.setup();
  });
  // When a quit came before this point, gtk_main is skipped and that quit's code is returned.
  if (!quitting_) gtk_main();
  return exit_code_;
}

// Only the first quit counts; later codes are ignored. Without a running main loop, run() sees
// quitting_ and skips gtk_main.
void GtkBackend::quit(int code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

WindowRecord* GtkBackend::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// The page starts again as at launch (its subscriptions, languages and
// snapshot come with it); a page that keeps ending its process is left.
void GtkBackend::web_process_ended(WindowRecord* rec, WebKitWebProcessTerminationReason reason) {
  // After quit, or once this page has been given up, no reload happens.
  if (quitting_ || rec->reloads_given_up) return;
  const auto now = std::chrono::steady_clock::now();
  while (!rec->reloads.empty() && now - rec->reloads.front() >= kReloadSpan) rec->reloads.pop_front();
  if (rec->reloads.size() >= kReloadsPerSpan) {
    rec->reloads_given_up = true;
    log::error(kLogTarget, "The page's web process keeps ending; the page is not loaded again",
               {{"window", rec->label},
                {"reason", termination_reason(reason)},
                {"reloads", static_cast<int>(rec->reloads.size())}});
    return;
  }
  rec->reloads.push_back(now);
  log::warning(kLogTarget, "The page's web process ended; loading the page again",
               {{"window", rec->label}, {"reason", termination_reason(reason)}});
  webkit_web_view_load_uri(rec->view, rec->uri.c_str());
}

// Unknown labels are ignored; the first view is forgotten so later windows do not relate to a
// destroyed view.
void GtkBackend::window_closed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  if (first_view_ == it->second->view) first_view_ = nullptr;
  if (it->second->content) g_object_unref(it->second->content);
  windows_.erase(it);
}

Status GtkBackend::create_window(const WindowOptions& o) {
  // Labels are unique: a second window with the same label fails and the first is left alone.
  if (windows_.count(o.label)) return Failure{"a window labelled " + o.label + " already exists"};
  auto rec = std::make_unique<WindowRecord>();
  rec->owner = this;
  rec->label = o.label;

  rec->content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(rec->content, script);
  webkit_user_script_unref(script);
  // rec.get() stays valid after the record moves into windows_, since only the unique_ptr moves.
  g_signal_connect(rec->content, "script-message-with-reply-received::kelm", G_CALLBACK(on_page_message), rec.get());
  // The name must match the "kelm" detail in the signal connected above.
  webkit_user_content_manager_register_script_message_handler_with_reply(rec->content, "kelm", nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-page-cache", FALSE, "enable-html5-database", FALSE,
      "enable-html5-local-storage", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  // A second view shares the first one's web process.
  GObject* view = first_view_
                      ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_, "user-content-manager",
                                              rec->content, "settings", settings, nullptr))
                      : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", rec->content, "settings",
                                              settings, nullptr));
  g_object_unref(settings);
  rec->view = WEBKIT_WEB_VIEW(view);
  // The first view becomes the related view for every later window.
  if (!first_view_) first_view_ = rec->view;
  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(rec->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), rec.get());

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = win;
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(win), o.always_on_top);
  gtk_window_set_accept_focus(GTK_WINDOW(win), o.focusable);
  // Focus on map is asked for only when the window is both focused and focusable.
  gtk_window_set_focus_on_map(GTK_WINDOW(win), o.focused && o.focusable);

  // The sizes are the page's: a menu bar adds its own height to the window.
  GtkWidget* content = GTK_WIDGET(rec->view);
  if (o.min_width || o.min_height)
    gtk_widget_set_size_request(content, static_cast<int>(o.min_width.value_or(0)),
                                static_cast<int>(o.min_height.value_or(0)));
  // For a fixed-size window this request replaces the minimum size set just above.
  if (!o.resizable) gtk_widget_set_size_request(content, static_cast<int>(o.width), static_cast<int>(o.height));
  int bar_height = 0;
  if (o.decorations) {
    // Windows with a frame carry the application menu above the page.
    rec->menubar = build_menubar(o.label);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), rec->menubar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
    content = box;
  }
  gtk_container_add(GTK_CONTAINER(win), content);
  gtk_widget_show_all(content);
  // The bar is measured after show_all; an 800×600 page with a 24-pixel bar gets an 800×624
  // window.
  if (rec->menubar) gtk_widget_get_preferred_height(rec->menubar, nullptr, &bar_height);
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(o.width), static_cast<int>(o.height) + bar_height);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), rec.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), rec.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_change), rec.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_change), rec.get());

  // The URI is kept so web_process_ended can load the same page again.
  rec->uri = page_uri(o.url);
  webkit_web_view_load_uri(rec->view, rec->uri.c_str());
  if (o.visible) {
    gtk_widget_show(win);
    if (o.focused && o.focusable) gtk_window_present(GTK_WINDOW(win));
  } else {
    // A hidden window is still realized, so it has its GdkWindow before it is first shown.
    gtk_widget_realize(win);
  }
  // The record is stored only after every step above, so a failure on the duplicate check leaves
  // windows_ unchanged.
  windows_[o.label] = std::move(rec);
  return std::nullopt;
}

// Declares rec in the calling method and returns a Failure for an unknown label; only usable in
// methods returning Status or Result.
#define KELM_GTK_WINDOW(label)     \
  WindowRecord* rec = find(label); \
  if (!rec) return Failure{"no window labelled " + label};

Status GtkBackend::show(const std::string& label) {
  KELM_GTK_WINDOW(label)
  if (rec->placed && !gtk_widget_get_visible(rec->window)) {
    gtk_window_move(GTK_WINDOW(rec->window), rec->placed->x, rec->placed->y);
    if (gtk_window_get_resizable(GTK_WINDOW(rec->window)))
      gtk_window_resize(GTK_WINDOW(rec->window), rec->placed->width, rec->placed->height);
  }
  rec->placed.reset();
  gtk_widget_show(rec->window);
  return std::nullopt;
}
Status GtkBackend::hide(const std::string& label) {
  KELM_GTK_WINDOW(label)
  hide_window(rec);
  return std::nullopt;
}
Status GtkBackend::unminimize(const std::string& label) {
  KELM_GTK_WINDOW(label)
  gtk_window_deiconify(GTK_WINDOW(rec->window));
  return std::nullopt;
}
Status GtkBackend::iconify(const std::string& label) {
  KELM_GTK_WINDOW(label)
  gtk_window_iconify(GTK_WINDOW(rec->window));
  return std::nullopt;
}
Status GtkBackend::focus(const std::string& label) {
  KELM_GTK_WINDOW(label)
  if (gtk_window_get_accept_focus(GTK_WINDOW(rec->window))) gtk_window_present(GTK_WINDOW(rec->window));
  return std::nullopt;
}
// A hidden window counts as neither visible nor minimized.
Result<bool> GtkBackend::is_visible(const std::string& label) {
  KELM_GTK_WINDOW(label)
  // A minimised window is not seen either.
  return gtk_widget_get_visible(rec->window) && !iconified(rec->window);
}
Result<bool> GtkBackend::is_minimized(const std::string& label) {
  KELM_GTK_WINDOW(label)
  return gtk_widget_get_visible(rec->window) && iconified(rec->window);
}
Status GtkBackend::set_position(const std::string& label, double x, double y) {
  KELM_GTK_WINDOW(label)
  rec->placed.reset();
  gtk_window_move(GTK_WINDOW(rec->window), static_cast<int>(x), static_cast<int>(y));
  return std::nullopt;
}
#undef KELM_GTK_WINDOW

void GtkBackend::hide_window(WindowRecord* rec) {
  // Geometry is saved only while the window is visible, so hiding twice keeps the first placement.
  if (gtk_widget_get_visible(rec->window)) {
    GdkRectangle r{};
    gtk_window_get_position(GTK_WINDOW(rec->window), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(rec->window), &r.width, &r.height);
    rec->placed = r;
  }
  gtk_widget_hide(rec->window);
}

Result<std::optional<Monitor>> GtkBackend::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  // No display is a failure; no primary monitor is an empty result, not a failure.
  if (!display) return Failure{"no display"};
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m) return std::optional<Monitor>{};
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  // GDK gives the geometry in scaled units, so it is multiplied out: 1920×1080 at scale 2 becomes
  // 3840×2160.
  int scale = gdk_monitor_get_scale_factor(m);
  return std::optional<Monitor>(
      Monitor{r.width * scale, r.height * scale, r.x * scale, r.y * scale, static_cast<double>(scale)});
}

// Both strings must be valid UTF-8, as GVariant strings require.
Status GtkBackend::emit(const std::string& label, const std::string& event, const std::string& payload) {
  if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr) ||
      !g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr))
    return Failure{"an event must be UTF-8 text"};
  // From any thread: delivered on the main thread, in the order emitted.
  post_main([this, label, event, payload] {
    // A window closed before the task runs drops the emission silently.
    WindowRecord* rec = find(label);
    if (!rec) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The dictionary keys become the script's event and payload variables; dispatch runs only when
    // the bridge object exists, and the result is not read.
    webkit_web_view_call_async_javascript_function(
        rec->view, "if (window.__kelmShell) window.__kelmShell.dispatch(event, payload);", -1,
        g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  // While quitting, the emission is still posted but the caller gets a failure.
  if (quitting_) return Failure{"the application is exiting"};
  return std::nullopt;
}

}  // namespace gtk

namespace gtk {
namespace {
void string_reply_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership of the callback that run_in_page allocated, so it is freed after this single
  // call.
  std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  // An error or a non-string result gives the caller this fallback envelope instead.
  std::string text = "{\"ok\":false,\"error\":\"the page did not answer\"}";
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    text = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  if (err) g_error_free(err);
  (*done)(text);
}
}  // namespace

// The backend must be a GtkBackend; each argument becomes a string variable of the script named by
// its key.
void run_in_page(Backend& backend, const std::string& label, const char* script,
                 const std::vector<std::pair<std::string, std::string>>& args, std::function<void(std::string)> done) {
  auto* rec = static_cast<GtkBackend&>(backend).find(label);
  // An unknown window answers at once, on the calling thread, with an error envelope.
  if (!rec) {
    done("{\"ok\":false,\"error\":\"no such window\"}");
    return;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  for (auto& [k, v] : args) g_variant_builder_add(&b, "{sv}", k.c_str(), g_variant_new_string(v.c_str()));
  webkit_web_view_call_async_javascript_function(rec->view, script, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                 nullptr, string_reply_done,
                                                 new std::function<void(std::string)>(std::move(done)));
}

}  // namespace gtk

// The script awaits the page's own invoke with the parsed arguments and returns an ok/value or
// ok/error envelope as text.
void gtk_evaluate_bridge_call(Backend& backend, const std::string& label, const std::string& command,
                              const std::string& args_json, std::function<void(std::string)> done) {
  gtk::run_in_page(
      backend, label,
      "try { return JSON.stringify({ ok: true, value: await window.__kelmShell.invoke(command, JSON.parse(args)) }); }"
      " catch (e) { return JSON.stringify({ ok: false, error: String(e) }); }",
      {{"command", command}, {"args", args_json}}, std::move(done));
}

// The page itself navigates, so on_decide_policy still filters the new URL; an unknown window is
// ignored.
void gtk_page_navigate(Backend& backend, const std::string& label, const std::string& url) {
  auto* rec = static_cast<gtk::GtkBackend&>(backend).find(label);
  if (!rec) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "url", g_variant_new_string(url.c_str()));
  webkit_web_view_call_async_javascript_function(rec->view, "window.location.href = url;", -1,
                                                 g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// Gives an empty string when the window is unknown or its view has no URI.
std::string gtk_page_uri(Backend& backend, const std::string& label) {
  auto* rec = static_cast<gtk::GtkBackend&>(backend).find(label);
  const char* uri = rec ? webkit_web_view_get_uri(rec->view) : nullptr;
  return uri ? uri : "";
}

namespace {

// The page is small, painted in software and mostly idle, so the program
// trades speed it does not need for memory (measured in bench/README.md):
// no JavaScript JIT in the web process (an interpreter runs the page), no GL
// in GTK, WebKit's shared-memory renderer instead of DMA-BUF buffers, and
// two malloc arenas instead of one per thread (here, and in the web and
// network processes, which take the variable when they start). Settings
// the user made in the environment are kept. Must run before any thread
// or WebKit process is started. Other programs the shell starts (the
// opener, curl) get the environment the program was started with.
void prefer_memory_over_speed() {
  // Limits this process's arenas directly; setenv with 0 leaves any value the user already set.
  mallopt(M_ARENA_MAX, 2);
  for (auto [name, value] : {std::pair{"MALLOC_ARENA_MAX", "2"}, std::pair{"JSC_useJIT", "0"},
                             std::pair{"GDK_GL", "disable"}, std::pair{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}})
    ::setenv(name, value, 0);
}

}  // namespace

std::variant<std::shared_ptr<Backend>, Failure> make_gtk_backend(std::string identifier) {
  // The memory settings go first, before GTK starts any thread.
  prefer_memory_over_speed();
  if (!gtk_init_check(nullptr, nullptr)) return Failure{"cannot open the display"};
  gtk::report_display_loss();
  return std::shared_ptr<Backend>(std::make_shared<gtk::GtkBackend>(std::move(identifier)));
}

}  // namespace kelm::platform::shellfw
