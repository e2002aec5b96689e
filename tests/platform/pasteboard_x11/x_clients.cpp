/*
 * Plays other X clients for the tests, each on its own Xlib connection. ForeignOwner claims
 * CLIPBOARD in its constructor. A thread then answers selection requests from its table of
 * targets, sending large values piece by piece with INCR until an eventfd tells it to stop.
 * `paste` does the requesting side, following INCR until an empty piece arrives. The remaining
 * helpers open a short-lived connection for one query or action.
 */
#include "x_clients.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "x_server.hpp"

namespace kelm::test::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// With only_if_exists False, a missing atom is created rather than returned as None.
Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The next event within the deadline.
bool next_event(Display* d, XEvent& ev, Clock::time_point deadline, int extra = -1) {
  // XPending also flushes and reads the socket. Polling runs only while nothing is queued, and any
  // wake-up rechecks the queue.
  while (XPending(d) == 0) {
    // The ceiling keeps a sub-millisecond remainder as 1 ms instead of ending the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {extra, POLLIN, 0}};
    // A readable `extra` descriptor means stop, and is checked even when X data came in too. A
    // failed poll, such as EINTR, just goes round again.
    if (::poll(p, extra >= 0 ? 2 : 1, static_cast<int>(left)) > 0 && extra >= 0 && (p[1].revents & POLLIN))
      return false;
  }
  XNextEvent(d, &ev);
  return true;
}

}  // namespace

struct ForeignOwner::State {
  Options options;
  Display* d = nullptr;
  Window w = 0;
  int stop = -1;
  // One INCR transfer still being sent: where it goes, the type it carries and how far it has got.
  // `data` points into `options.targets`, which is not changed after construction.
  struct Transfer {
    Window requestor;
    Atom property, type;
    const std::string* data;
    std::size_t offset = 0;
  };
  std::vector<Transfer> transfers;
};

ForeignOwner::ForeignOwner(Options options) : s_(std::make_unique<State>()) {
  s_->options = std::move(options);
  s_->d = XOpenDisplay(display().c_str());
  // Without a connection, no thread is started and `owns()` stays false. The destructor then has
  // nothing to join.
  if (!s_->d) return;
  s_->stop = ::eventfd(0, EFD_CLOEXEC);
  Display* d = s_->d;
  s_->w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = atom(d, "CLIPBOARD");
  XSetSelectionOwner(d, clipboard, s_->w, CurrentTime);
  // Ownership is read back, since XSetSelectionOwner gives no result of its own.
  owns_ = XGetSelectionOwner(d, clipboard) == s_->w;
  // The thread starts last, once every field it reads is set.
  thread_ = std::thread([this] { run(); });
}

ForeignOwner::~ForeignOwner() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(s_->stop, &one, sizeof one);
    thread_.join();
  }
  if (s_->d) XCloseDisplay(s_->d);
  if (s_->stop >= 0) ::close(s_->stop);
}

void ForeignOwner::run() {
  Display* d = s_->d;
  Atom targets = atom(d, "TARGETS"), incr = atom(d, "INCR");
  for (;;) {
    XEvent ev;
    // The one-hour deadline only bounds each wait; the loop ends on the stop signal.
    if (!next_event(d, ev, Clock::now() + std::chrono::hours(1), s_->stop)) return;
    if (ev.type == SelectionRequest) {
      auto& req = ev.xselectionrequest;
      // A silent owner sends no SelectionNotify at all, so the requestor has to give up by its own
      // deadline.
      if (s_->options.behaviour == Behaviour::Silent) continue;
      XSelectionEvent note{};
      note.type = SelectionNotify;
      note.requestor = req.requestor;
      note.selection = req.selection;
      note.target = req.target;
      note.time = req.time;
      // None is a refusal; it is replaced only when a target is served.
      note.property = None;
      if (req.target == targets) {
        // TARGETS lists itself followed by each key of the map, as 32-bit atoms.
        std::vector<Atom> list{targets};
        for (auto& [name, _] : s_->options.targets) list.push_back(atom(d, name.c_str()));
        XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        note.property = req.property;
      } else {
        char* name = XGetAtomName(d, req.target);
        auto it = s_->options.targets.find(name ? name : "");
        if (name) XFree(name);
        if (it != s_->options.targets.end()) {
          const std::string& data = it->second;
          // Larger values go by INCR: the requestor gets an INCR property holding the total size.
          // It must also be watched for property deletions, since each deletion asks for the next
          // piece.
          if (data.size() > s_->options.chunk) {
            XSelectInput(d, req.requestor, PropertyChangeMask);
            long size = static_cast<long>(data.size());
            XChangeProperty(d, req.requestor, req.property, incr, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            s_->transfers.push_back({req.requestor, req.property, req.target, &data});
            ++incr_started_;
          } else {
            XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
          }
          note.property = req.property;
        }
      }
      XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&note));
      XFlush(d);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      // The first deletion is of the INCR property itself, and it brings the first piece. With a
      // chunk of 64 KiB, a value of 150 KiB goes as 64, 64 and 22 KiB, then an empty piece that
      // ends the transfer.
      for (auto it = s_->transfers.begin(); it != s_->transfers.end(); ++it) {
        if (it->requestor != ev.xproperty.window || it->property != ev.xproperty.atom) continue;
        // A stalling owner sends only the first piece and then keeps the requestor waiting.
        if (s_->options.behaviour == Behaviour::StallAfterFirstChunk && it->offset > 0) break;
        std::size_t n = std::min(s_->options.chunk, it->data->size() - it->offset);
        XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
        it->offset += n;
        if (n == 0) {
          s_->transfers.erase(it);
          ++incr_finished_;
        }
        XFlush(d);
        // The loop stops right after `erase`, so the invalidated iterator is never advanced.
        break;
      }
    } else if (ev.type == SelectionClear) {
      // Another client took the clipboard.
      owns_ = false;
    }
  }
}

std::optional<Pasted> paste(const std::string& target, std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(display().c_str());
  if (!d) return std::nullopt;
  // The connection is closed on every return path.
  std::unique_ptr<Display, int (*)(Display*)> hold(d, XCloseDisplay);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  // PropertyChangeMask on our own window is what delivers the PropertyNotify events that carry
  // INCR pieces.
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
  Atom property = atom(d, "PASTED"), incr = atom(d, "INCR");
  XConvertSelection(d, atom(d, "CLIPBOARD"), atom(d, target.c_str()), property, w, CurrentTime);
  auto deadline = Clock::now() + limit;
  auto take = [&](Pasted& out) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // Length is counted in 32-bit units, so 1 << 24 allows 64 MiB per read. Deleting on read
    // signals an INCR owner to send its next piece.
    if (XGetWindowProperty(d, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data) !=
        Success)
      return std::size_t{0};
    if (type == None) return std::size_t{0};
    char* name = XGetAtomName(d, type);
    out.type = name ? name : "";
    if (name) XFree(name);
    // Xlib returns format-32 items as longs, so each counts sizeof(long) bytes.
    std::size_t bytes = n * (format == 32 ? sizeof(long) : format / 8);
    if (type == incr) {
      out.incr = true;
    } else {
      out.bytes.append(reinterpret_cast<const char*>(data), bytes);
    }
    XFree(data);
    return bytes;
  };
  XEvent ev;
  Pasted out;
  for (;;) {
    // One deadline covers both the reply and every INCR piece.
    if (!next_event(d, ev, deadline)) return std::nullopt;
    if (ev.type == SelectionNotify && ev.xselection.requestor == w) {
      if (ev.xselection.property == None) return std::nullopt;
      take(out);
      if (!out.incr) return out;
      break;
    }
  }
  for (;;) {
    if (!next_event(d, ev, deadline)) return std::nullopt;
    if (ev.type == PropertyNotify && ev.xproperty.window == w && ev.xproperty.atom == property &&
        ev.xproperty.state == PropertyNewValue) {
      Pasted piece;
      // An empty piece ends an INCR transfer. A missing property ends it too.
      if (take(piece) == 0) return out;
      out.type = piece.type;
      out.bytes += piece.bytes;
    }
  }
}

bool clipboard_owned() { return clipboard_owner() != 0; }

unsigned long clipboard_owner() {
  // Every call opens a fresh connection and reports 0 when none can be opened.
  Display* d = XOpenDisplay(display().c_str());
  if (!d) return 0;
  Window owner = XGetSelectionOwner(d, atom(d, "CLIPBOARD"));
  XCloseDisplay(d);
  return owner;
}

bool kill_clients(const std::vector<unsigned long>& windows) {
  Display* d = XOpenDisplay(display().c_str());
  if (!d) return false;
  // XKillClient drops whichever client created the resource. XSync makes the server handle every
  // kill before this returns.
  for (auto w : windows) XKillClient(d, w);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

std::vector<unsigned long> root_children() {
  std::vector<unsigned long> out;
  Display* d = XOpenDisplay(display().c_str());
  if (!d) return out;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    out.assign(children, children + n);
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  // The result is sorted, since callers compare snapshots with `set_difference`.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelm::test::x11
