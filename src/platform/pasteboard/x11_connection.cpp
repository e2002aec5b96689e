#include "platform/pasteboard/x11_connection.hpp"

#include <X11/Xlib.h>
#include <poll.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "platform/system/fd.hpp"

// Last: its macros clash with the standard library.
#include <X11/Xlibint.h>

namespace kelm::platform::pasteboard::x11 {
namespace {

// Xlib's handlers are process-wide and its defaults end the process. Errors
// on our connections are expected (a requestor window destroyed while we
// answer it) and are dropped, and a lost connection only fails our calls
// until the pasteboard opens a new one. Each handler decides by the display
// it is given and hands every other display to the handler it replaced, so
// the toolkit's handler for its own display keeps working whichever of the
// two was installed first, as long as it chains the same way.
std::mutex g_mutex;
std::unordered_set<Display*> g_ours;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
bool g_installed = false;

bool ours(Display* d) {
  std::lock_guard lock(g_mutex);
  return g_ours.contains(d);
}

int on_error(Display* d, XErrorEvent* e) {
  if (ours(d)) return 0;
  std::unique_lock lock(g_mutex);
  auto previous = g_previous;
  lock.unlock();
  return previous ? previous(d, e) : 0;
}

// Reached only when the connection ends in the middle of a round trip;
// Xlib calls the display's exit handler next (libX11 1.7 and later), which
// marks the connection instead of ending the process.
int on_io_error(Display* d) {
  if (ours(d)) return 0;
  std::unique_lock lock(g_mutex);
  auto previous = g_previous_io;
  lock.unlock();
  return previous ? previous(d) : 0;
}

void on_lost(Display*, void* data) { static_cast<std::atomic<bool>*>(data)->store(true); }

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& name, std::string* why) {
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    if (why) *why = "cannot open display " + (name.empty() ? std::string("(DISPLAY)") : name);
    return nullptr;
  }
  if (!system::set_cloexec(ConnectionNumber(d))) {
    XCloseDisplay(d);
    if (why) *why = "cannot make the display connection close-on-exec";
    return nullptr;
  }
  std::unique_ptr<Connection> c(new Connection);
  c->d_ = d;
  XSetIOErrorExitHandler(d, on_lost, &c->lost_);
  std::lock_guard lock(g_mutex);
  g_ours.insert(d);
  if (!g_installed) {
    g_previous = XSetErrorHandler(on_error);
    g_previous_io = XSetIOErrorHandler(on_io_error);
    g_installed = true;
  }
  return c;
}

Connection::~Connection() {
  // A lost connection still owns its memory and descriptor.
  XCloseDisplay(d_);
  std::lock_guard lock(g_mutex);
  g_ours.erase(d_);
}

// Xlib's own path for a lost server leaves the display locked to the thread
// that met it and unlocks its mutex twice. Seen here first, the display is
// flagged the way Xlib flags it itself, so every later call returns at once
// without touching the socket, and closing it sends nothing.
void Connection::mark_lost() {
  lost_.store(true);
  d_->flags = d_->flags | XlibDisplayIOError;
}

bool Connection::closed() const {
  // The server's end closing is seen even while its last events are still
  // unread: Xlib would read those and then meet the end itself.
  for (;;) {
    pollfd p{ConnectionNumber(d_), POLLRDHUP, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
  }
}

bool Connection::alive() {
  if (lost()) return false;
  if (!closed()) return true;
  mark_lost();
  return false;
}

Connection::Ready Connection::wait(std::optional<Clock::time_point> deadline, int extra_fd) {
  for (;;) {
    if (!alive()) return Ready::Lost;
    if (XPending(d_) > 0) return Ready::Events;
    if (lost()) return Ready::Lost;
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Ready::Timeout;
      ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {extra_fd, POLLIN, 0}};
    int n = ::poll(fds, extra_fd >= 0 ? 2 : 1, ms);
    if (n < 0 && errno != EINTR) return Ready::Lost;
    if (n > 0 && extra_fd >= 0 && (fds[1].revents & POLLIN)) return Ready::Extra;
    // Readable X input (or a hang-up) is taken by XPending on the next turn;
    // a dead socket makes Xlib report the connection lost.
  }
}

}  // namespace kelm::platform::pasteboard::x11
