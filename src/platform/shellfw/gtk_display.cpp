// A lost X display (the server ended or restarted) ends the process in
// GDK's own handler, as GTK 3 cannot go on without it. Before that, the
// user and the log learn which display went and why.

#include <poll.h>

#include <cerrno>
#include <cstdio>

#include "platform/log/log.hpp"
#include "platform/shellfw/gtk_internal.hpp"

// After our headers: Xlib defines Status, None and more as macros.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace kelm::platform::shellfw::gtk {
namespace {

// Set once on the main thread before any other thread starts.
Display* g_display = nullptr;  // GDK's connection
XIOErrorHandler g_previous = nullptr;

// errno is not Xlib's word on what happened (it may be left from any
// earlier call); the socket is.
const char* reason(Display* d, int err) {
  pollfd p{ConnectionNumber(d), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
    return "the X server closed the connection";
  if (err == EPIPE || err == ECONNRESET) return "the X server closed the connection";
  return "the connection to the X server failed";
}

// Xlib calls this on the thread that met the lost connection, which must
// not return to it: no X call here, only the report, then GDK's handler,
// which ends the process. The log writes each line at once, so it is on
// disk before the process ends.
int on_io_error(Display* d) {
  const int err = errno;
  if (d == g_display) {
    const char* name = DisplayString(d);
    const char* why = reason(d, err);
    std::fprintf(stderr, "Tandemquill lost its display %s: %s\n", name ? name : "", why);
    std::fflush(stderr);
    log::error(kLogTarget, "Tandemquill lost its display", {{"display", name ? name : ""}, {"reason", why}});
  }
  errno = err;
  return g_previous ? g_previous(d) : 0;
}

}  // namespace

void report_display_loss() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display) || g_display) return;
  g_display = GDK_DISPLAY_XDISPLAY(display);
  // Chained: other connections (the clipboard's) keep their own handling.
  g_previous = XSetIOErrorHandler(on_io_error);
}

}  // namespace kelm::platform::shellfw::gtk
