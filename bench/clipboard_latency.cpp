// Copy-to-received latency of clipboard text between two devices, each on an
// X server of its own (bench/clipboard-latency.sh starts both and pairs the
// devices). This program plays the user: it copies a new text on the first
// display, as another application would, at a random moment, and times how
// long until the clipboard of the second display gives that text to a paste.
//
//   bench_clipboard_latency FROM_DISPLAY TO_DISPLAY [COUNT=200] [SEED]
//
// A display may be given as NETNS=DISPLAY: it is then opened from inside
// that network namespace (a name under /run/netns), where an X server of the
// namespace listens on its own abstract socket.
//
// Prints one line per copy and then the summary: the whole time, and its two
// parts, until the sending device has read the text from the copier, and
// from then on (the runtime, the session, the network, the receiving
// device's write and the paste).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The application that copies: it owns the first display's clipboard and
// answers TARGETS and UTF8_STRING.
struct Copier {
  Display* d = nullptr;
  Window w = 0;
  Atom clipboard = 0, targets = 0, utf8 = 0;
  std::string text;
  // When the text was first handed out since the copy: the sending device
  // has read it.
  std::optional<Clock::time_point> read_at;

  void copy(std::string t) {
    text = std::move(t);
    read_at.reset();
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XFlush(d);
  }

  void handle(XEvent& ev) {
    if (ev.type != SelectionRequest) return;
    auto& req = ev.xselectionrequest;
    XSelectionEvent note{};
    note.type = SelectionNotify;
    note.requestor = req.requestor;
    note.selection = req.selection;
    note.target = req.target;
    note.time = req.time;
    note.property = None;
    Atom property = req.property != None ? req.property : req.target;
    if (req.target == targets) {
      Atom list[] = {targets, utf8};
      XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list),
                      2);
      note.property = property;
    } else if (req.target == utf8) {
      XChangeProperty(d, req.requestor, property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      note.property = property;
      if (!read_at) read_at = Clock::now();
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&note));
    XFlush(d);
  }
};

// The application that pastes on the second display: it asks for the text
// each time the clipboard gets a new owner.
struct Paster {
  Display* d = nullptr;
  Window w = 0;
  Atom clipboard = 0, utf8 = 0, property = 0;
  int fixes_event = 0;
  bool asking = false, ask_again = false;

  void ask() {
    if (asking) {
      ask_again = true;
      return;
    }
    asking = true;
    XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
    XFlush(d);
  }

  // The text a finished paste gave, if this event finished one.
  std::optional<std::string> handle(XEvent& ev) {
    if (ev.type == fixes_event) {
      auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (n.selection == clipboard && n.owner != None) ask();
      return std::nullopt;
    }
    if (ev.type != SelectionNotify || ev.xselection.requestor != w) return std::nullopt;
    asking = false;
    std::optional<std::string> got;
    if (ev.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, w, property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count, &after,
                             &data) == Success &&
          data) {
        if (format == 8) got = std::string(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    }
    if (ask_again) {
      ask_again = false;
      ask();
    }
    return got;
  }
};

Display* open(const std::string& where) {
  std::string name = where;
  if (auto eq = where.find('='); eq != std::string::npos) {
    std::string netns = "/run/netns/" + where.substr(0, eq);
    name = where.substr(eq + 1);
    int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "bench_clipboard_latency: cannot enter %s\n", netns.c_str());
      std::exit(2);
    }
    ::close(fd);
  }
  // The connection stays in the namespace it was made in.
  Display* d = XOpenDisplay(name.c_str());
  if (!d) {
    std::fprintf(stderr, "bench_clipboard_latency: cannot open display %s\n", where.c_str());
    std::exit(2);
  }
  return d;
}

Window window(Display* d, long mask) {
  XSetWindowAttributes attrs{};
  attrs.event_mask = mask;
  return XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
}

// Serves both displays until `deadline`, or until the paster receives
// `expected` (then returns the moment it did).
std::optional<Clock::time_point> serve(Copier& c, Paster& p, Clock::time_point deadline, const std::string* expected) {
  for (;;) {
    while (XPending(c.d) > 0) {
      XEvent ev;
      XNextEvent(c.d, &ev);
      c.handle(ev);
    }
    while (XPending(p.d) > 0) {
      XEvent ev;
      XNextEvent(p.d, &ev);
      auto got = p.handle(ev);
      if (expected && got == *expected) return Clock::now();
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fds[2] = {{ConnectionNumber(c.d), POLLIN, 0}, {ConnectionNumber(p.d), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(left));
  }
}

double percentile(const std::vector<double>& sorted, double p) {
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: bench_clipboard_latency FROM_DISPLAY TO_DISPLAY [COUNT=200] [SEED]\n");
    return 2;
  }
  int count = argc > 3 ? std::atoi(argv[3]) : 200;
  if (count < 1 || count > 100000) {
    std::fprintf(stderr, "bench_clipboard_latency: COUNT from 1 to 100000\n");
    return 2;
  }
  std::mt19937_64 random(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : std::random_device{}());

  Copier c;
  c.d = open(argv[1]);
  c.w = window(c.d, 0);
  c.clipboard = XInternAtom(c.d, "CLIPBOARD", False);
  c.targets = XInternAtom(c.d, "TARGETS", False);
  c.utf8 = XInternAtom(c.d, "UTF8_STRING", False);

  Paster p;
  p.d = open(argv[2]);
  int fixes_error = 0;
  if (!XFixesQueryExtension(p.d, &p.fixes_event, &fixes_error)) {
    std::fprintf(stderr, "bench_clipboard_latency: %s has no XFixes\n", argv[2]);
    return 2;
  }
  p.fixes_event += XFixesSelectionNotify;
  p.w = window(p.d, PropertyChangeMask);
  p.clipboard = XInternAtom(p.d, "CLIPBOARD", False);
  p.utf8 = XInternAtom(p.d, "UTF8_STRING", False);
  p.property = XInternAtom(p.d, "BENCH_PASTE", False);
  XFixesSelectSelectionInput(p.d, p.w, p.clipboard, XFixesSetSelectionOwnerNotifyMask);
  XSync(p.d, False);

  // A pause of 300 to 500 ms before each copy: its moment is uniform against
  // any period of 200 ms, and the previous copy has long arrived.
  std::uniform_int_distribution<int> pause_us(300'000, 500'000);
  std::vector<double> ms, read_ms, rest_ms;
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    serve(c, p, Clock::now() + std::chrono::microseconds(pause_us(random)), nullptr);
    char tag[32];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random()));
    const std::string text = "latency copy " + std::to_string(i) + " " + tag;
    auto start = Clock::now();
    c.copy(text);
    auto arrived = serve(c, p, start + 5s, &text);
    if (!arrived) {
      ++lost;
      std::printf("copy %d: not received within 5 s\n", i);
      continue;
    }
    double took = std::chrono::duration<double, std::milli>(*arrived - start).count();
    double read = c.read_at ? std::chrono::duration<double, std::milli>(*c.read_at - start).count() : took;
    ms.push_back(took);
    read_ms.push_back(read);
    rest_ms.push_back(took - read);
    std::printf("copy %d: %.3f ms (read by the sender after %.3f ms)\n", i, took, read);
    std::fflush(stdout);
  }
  if (ms.empty()) {
    std::printf("nothing received\n");
    return 1;
  }
  std::printf("copies %d, received %zu, lost %d\n", count, ms.size(), lost);
  auto summary = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%-34s min %6.2f p50 %6.2f p90 %6.2f p99 %6.2f max %6.2f mean %6.2f\n", what, v.front(),
                percentile(v, 0.5), percentile(v, 0.9), percentile(v, 0.99), v.back(), sum / v.size());
  };
  summary("copy-to-received ms:", ms);
  summary("  copy to read by the sender ms:", read_ms);
  summary("  read to received ms:", rest_ms);
  XCloseDisplay(c.d);
  XCloseDisplay(p.d);
  return lost ? 1 : 0;
}
