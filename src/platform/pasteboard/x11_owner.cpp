/*
 * Takes and holds the X CLIPBOARD selection on its own connection and thread, serves other
 * clients' TARGETS, TIMESTAMP and data requests (using INCR chunks for data above one request),
 * and reports XFixes owner changes through a callback. `publish` hands an Offer to the thread
 * through `pending` under `m` and waits on `answered_cv` for the ticket it was given. `serve`
 * loops: it picks up a pending offer, drains queued events, drops stalled transfers, then sleeps
 * in `Connection::wait` until events arrive, the eventfd `wake` is written, or the earliest
 * transfer deadline passes. After `start` launches the thread, only that thread touches the
 * connection; other threads use only the mutex-guarded fields, `gone`, and `Connection::closed`.
 */
#include "platform/pasteboard/x11_owner.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/pasteboard/x11_connection.hpp"

namespace kelm::platform::pasteboard::x11 {
namespace {

struct Target {
  Atom atom;
  Atom type;
  std::shared_ptr<const std::string> data;
};

// One INCR transfer to a requestor: the next chunk goes out when it deletes
// the property holding the last one.
struct Transfer {
  // The requestor and property pair identifies the transfer; each PropertyDelete event is matched
  // against it.
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  // Pushed forward on every chunk; `expire` drops the transfer once this passes.
  Clock::time_point deadline;
};

}  // namespace

struct Owner::Impl {
  std::unique_ptr<Connection> conn;
  Display* d = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0, stamp = 0;
  // Bounds the wait for the server's time in `server_time`, and also how long a requestor may go
  // without taking a chunk.
  std::chrono::milliseconds timeout;
  // Largest single property write in bytes, set by `start`; data longer than this goes out by
  // INCR.
  std::size_t chunk = 0;
  // First event code of XFixes plus XFixesSelectionNotify, so it is compared against `ev.type`
  // directly.
  int fixes_event = 0;
  // Nonblocking eventfd that other threads write to in order to wake the owner thread from
  // `Connection::wait`.
  int wake = -1;
  std::thread thread;

  // Shared with the publishing thread.
  std::mutex m;
  std::condition_variable answered_cv;
  bool stopping = false;
  std::optional<Offer> pending;
  // `publish` increments `asked` and the owner thread copies it into `answered` when it replies,
  // so a caller can tell whether the reply is for its own offer.
  std::uint64_t asked = 0, answered = 0;
  bool answer = false;
  std::function<void()> changed;
  // Set without the lock once the connection is lost, so `lost()` can read it from any thread.
  std::atomic<bool> gone{false};

  // The owner thread's own.
  bool owned = false;
  // Server time at which we took the selection; returned for TIMESTAMP requests.
  Time acquired = CurrentTime;
  std::vector<Target> offer;
  std::vector<Transfer> transfers;

  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  // An eventfd write adds one to its counter and makes the fd readable; the single read in `serve`
  // resets the counter, so several signals before one wake cost nothing extra.
  void signal() {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // `run` sets the thread name, serves until it is stopping or the connection is lost, and then
  // releases the connection on this same thread.
  void run() {
    pthread_setname_np(pthread_self(), "kelm-x11-owner");
    serve();
    // Closed here: after a lost server Xlib leaves the connection locked to
    // the thread that saw it go, and any other thread would wait forever.
    conn.reset();
  }

  void serve() {
    for (;;) {
      std::optional<Offer> next;
      std::uint64_t ticket = 0;
      {
        std::lock_guard lock(m);
        // `stopping` is checked first, so a destructor that also races with a pending offer is
        // never kept waiting for `acquire`.
        if (stopping) return;
        if (pending) {
          next = std::move(pending);
          pending.reset();
          // Only the latest offer is taken, and it is answered under the newest ticket; any offer
          // it overwrote gets that same reply and sees a ticket that is not its own.
          ticket = asked;
        }
      }
      if (next) {
        bool ok = acquire(std::move(*next));
        std::lock_guard lock(m);
        answered = ticket;
        answer = ok;
        answered_cv.notify_all();
      }
      // Events are drained after `acquire`, because `acquire` itself handles events while it waits
      // and may leave more queued.
      drain();
      expire();
      std::optional<Clock::time_point> deadline;
      // The sleep ends no later than the earliest transfer deadline, so `expire` gets a chance to
      // run on time; with no transfers the wait is unbounded.
      for (auto& t : transfers) deadline = deadline ? std::min(*deadline, t.deadline) : t.deadline;
      auto ready = conn->wait(deadline, wake);
      if (ready == Connection::Ready::Extra) {
        std::uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      } else if (ready == Connection::Ready::Lost) {
        // Nothing more can be served; publishing fails from now on. Whoever
        // watches is told, so it can open a new owner before the next write.
        gone.store(true);
        tell_changed();
        // From here the thread stays alive only to refuse offers: each pending publish is answered
        // false until the destructor sets `stopping` and notifies `answered_cv`.
        std::unique_lock lock(m);
        while (!stopping) {
          if (pending) {
            pending.reset();
            answered = asked;
            answer = false;
            answered_cv.notify_all();
          }
          answered_cv.wait(lock);
        }
        return;
      }
    }
  }

  void drain() {
    // `alive` is checked before each `XPending`, so a dead connection ends the loop before Xlib
    // reads from it.
    while (conn->alive() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: answer_request(ev.xselectionrequest); break;
      case SelectionClear:
        // A clear from before we took the selection again is stale: ask.
        if (ev.xselectionclear.selection == clipboard && XGetSelectionOwner(d, clipboard) != window) {
          owned = false;
          offer.clear();
        }
        break;
      case PropertyNotify:
        // A requestor deleting a property means it has taken the chunk in it; `next_chunk` ignores
        // properties that belong to no transfer.
        if (ev.xproperty.state == PropertyDelete) next_chunk(ev.xproperty.window, ev.xproperty.atom);
        break;
      case DestroyNotify:
        // A requestor window that is destroyed loses all its transfers. These events arrive only
        // for windows that `send` selected StructureNotify on.
        std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == ev.xdestroywindow.window; });
        break;
      default:
        // The XFixes notice covers every owner change, our own `acquire` included.
        if (ev.type == fixes_event && reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev).selection == clipboard)
          tell_changed();
        break;
    }
  }

  void tell_changed() {
    // The callback is copied under the lock and called outside it, so it may call `watch` or
    // `publish` without deadlocking on `m`.
    std::function<void()> tell;
    {
      std::lock_guard lock(m);
      tell = changed;
    }
    if (tell) tell();
  }

  // A server time for XSetSelectionOwner: the time of an empty append to a
  // property of our window.
  std::optional<Time> server_time() {
    // An append of zero bytes leaves the property unchanged but still produces a PropertyNotify,
    // which carries the server timestamp. `window` was created with PropertyChangeMask for this.
    unsigned char none = 0;
    XChangeProperty(d, window, stamp, stamp, 8, PropModeAppend, &none, 0);
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // Timeout, loss, or any result other than Events gives no time, so `acquire` fails. Any
      // other events that arrive in the meantime are handled normally.
      if (conn->wait(deadline) != Connection::Ready::Events) return std::nullopt;
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == PropertyNotify && ev.xproperty.window == window && ev.xproperty.atom == stamp)
        return ev.xproperty.time;
      handle(ev);
    }
  }

  bool acquire(Offer contents) {
    auto time = server_time();
    if (!time) return false;
    XSetSelectionOwner(d, clipboard, window, *time);
    // `XGetSelectionOwner` forces a round trip, so a set that the server refused (for example
    // because of an older timestamp) shows up here as a different owner.
    if (XGetSelectionOwner(d, clipboard) != window || conn->lost()) return false;
    owned = true;
    acquired = *time;
    offer.clear();
    for (auto& o : contents) {
      Atom target = XInternAtom(d, o.target.c_str(), False);
      // An empty type means the data is labelled with the target atom itself, e.g. target
      // "UTF8_STRING" is sent with type UTF8_STRING.
      Atom type = o.type.empty() ? target : XInternAtom(d, o.type.c_str(), False);
      // The bytes are moved into a shared string, so ongoing INCR transfers keep the old data
      // alive even after a later publish clears `offer`.
      offer.push_back({target, type, std::make_shared<const std::string>(std::move(o.bytes))});
    }
    return true;
  }

  void answer_request(const XSelectionRequestEvent& req) {
    XSelectionEvent note{};
    note.type = SelectionNotify;
    note.display = d;
    note.requestor = req.requestor;
    note.selection = req.selection;
    note.target = req.target;
    note.time = req.time;
    // The notify is sent whatever happens; if the property stays None, the requestor reads that as
    // a refusal.
    note.property = None;
    // Clients older than ICCCM 2 name no property: the target stands for it.
    Atom property = req.property != None ? req.property : req.target;
    if (owned && req.selection == clipboard && req.owner == window) {
      if (req.target == targets) {
        // TARGETS always lists TARGETS and TIMESTAMP first, then the offered targets in publish
        // order.
        std::vector<Atom> list{targets, timestamp};
        for (auto& t : offer) list.push_back(t.atom);
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        note.property = property;
      } else if (req.target == timestamp) {
        // Xlib takes format-32 data as an array of long, so the time is widened to long, not Time.
        long t = static_cast<long>(acquired);
        XChangeProperty(d, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        note.property = property;
      } else if (auto it = std::find_if(offer.begin(), offer.end(), [&](auto& t) { return t.atom == req.target; });
                 it != offer.end()) {
        send(req.requestor, property, *it);
        note.property = property;
      }
    }
    // Sent with an empty event mask, so under the X protocol it goes to the client that created
    // the requestor window.
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&note));
    XFlush(d);
  }

  void send(Window requestor, Atom property, const Target& t) {
    // Data at or below `chunk` is written in one property; a 0-byte target therefore goes out as
    // an empty property, not by INCR.
    if (t.data->size() <= chunk) {
      XChangeProperty(d, requestor, property, t.type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(t.data->data()), static_cast<int>(t.data->size()));
      return;
    }
    // Watch the requestor's property before it can delete the INCR marker.
    XSelectInput(d, requestor, PropertyChangeMask | StructureNotifyMask);
    // A new request on the same requestor and property replaces any transfer still running there.
    std::erase_if(transfers, [&](const Transfer& x) { return x.requestor == requestor && x.property == property; });
    // The INCR value is a lower bound on the size, so it is clamped to the largest signed 32-bit
    // value to fit the format-32 item.
    long lower_bound = static_cast<long>(std::min<std::size_t>(t.data->size(), 0x7fffffff));
    XChangeProperty(d, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&lower_bound),
                    1);
    transfers.push_back({requestor, property, t.type, t.data, 0, Clock::now() + timeout});
  }

  void next_chunk(Window requestor, Atom property) {
    auto it = std::find_if(transfers.begin(), transfers.end(),
                           [&](auto& t) { return t.requestor == requestor && t.property == property; });
    if (it == transfers.end()) return;
    // Example with chunk 262144 and 614400 bytes: the chunks are 262144, 262144, 90112, then 0;
    // the empty write is the one that ends the transfer.
    std::size_t n = std::min(chunk, it->data->size() - it->offset);
    XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
    it->offset += n;
    it->deadline = Clock::now() + timeout;
    // The empty chunk written last ends the transfer.
    if (n == 0) finish(it);
    XFlush(d);
  }

  void finish(std::vector<Transfer>::iterator it) {
    Window w = it->requestor;
    // Erasing invalidates `it`, so the requestor is copied before the erase.
    transfers.erase(it);
    // Events on the requestor are deselected only when no other transfer still needs them.
    if (std::none_of(transfers.begin(), transfers.end(), [&](auto& t) { return t.requestor == w; }))
      XSelectInput(d, w, NoEventMask);
  }

  // A requestor that stopped taking chunks is given up.
  void expire() {
    auto now = Clock::now();
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (it->deadline <= now) {
        finish(it);
        // `finish` erases from the vector and invalidates the iterator, so the scan starts again
        // from the front.
        it = transfers.begin();
      } else {
        ++it;
      }
    }
  }
};

// Builds the whole connection state before the thread exists, so any failure returns nullptr with
// `why` set, and `~Impl` closes what was already opened.
std::unique_ptr<Owner> Owner::start(const std::string& display, std::chrono::milliseconds timeout, std::string* why) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  impl->conn = Connection::open(display, why);
  if (!impl->conn) return nullptr;
  Display* d = impl->d = impl->conn->display();
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) {
    if (why) *why = "cannot make an eventfd";
    return nullptr;
  }
  XSetWindowAttributes attrs{};
  // PropertyChangeMask on our own window is what lets `server_time` see the PropertyNotify from
  // its empty append.
  attrs.event_mask = PropertyChangeMask;
  impl->window =
      XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
  char* names[] = {const_cast<char*>("CLIPBOARD"), const_cast<char*>("TARGETS"), const_cast<char*>("TIMESTAMP"),
                   const_cast<char*>("INCR"), const_cast<char*>("KELM_SERVER_TIME")};
  Atom atoms[5];
  XInternAtoms(d, names, 5, False, atoms);
  impl->clipboard = atoms[0];
  impl->targets = atoms[1];
  impl->timestamp = atoms[2];
  impl->incr = atoms[3];
  impl->stamp = atoms[4];
  int fixes_error = 0, major = 0, minor = 0;
  if (!XFixesQueryExtension(d, &impl->fixes_event, &fixes_error) || !XFixesQueryVersion(d, &major, &minor) ||
      major < 1) {
    if (why) *why = "the X server has no XFixes extension";
    return nullptr;
  }
  // Turns the extension's base event code into the code of the selection-notify event that
  // `handle` compares against.
  impl->fixes_event += XFixesSelectionNotify;
  XFixesSelectSelectionInput(d, impl->window, impl->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // A chunk fits in one ChangeProperty request with room for its header.
  long max_request = XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
  // Request sizes are counted in 4-byte units. With a limit of 65535 units the result is 262140 −
  // 1024 = 261116 bytes, while large extended limits are capped at 262144.
  impl->chunk = std::min<std::size_t>(static_cast<std::size_t>(max_request) * 4 - 1024, 256 * 1024);
  // The round trip sends every setup request and reports errors now, so a connection that fails
  // during setup is caught before the thread starts.
  XSync(d, False);
  if (impl->conn->lost()) {
    if (why) *why = "the display connection was lost";
    return nullptr;
  }
  try {
    // The thread receives a raw pointer; the Owner keeps `impl` alive until `~Owner` has joined
    // the thread.
    impl->thread = std::thread([p = impl.get()] { p->run(); });
  } catch (const std::system_error&) {
    if (why) *why = "cannot start a thread";
    return nullptr;
  }
  return std::unique_ptr<Owner>(new Owner(std::move(impl)));
}

Owner::Owner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// `stopping` is set and `answered_cv` notified under the lock, which wakes a thread parked after
// loss. `signal` then wakes a thread sleeping in `wait`, and `join` returns once `run` has
// released the connection.
Owner::~Owner() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
    impl_->answered_cv.notify_all();
  }
  impl_->signal();
  impl_->thread.join();
}

// The thread may not have noticed loss yet, so this also checks the connection flag and the socket
// directly.
bool Owner::lost() const { return impl_->gone.load() || impl_->conn->lost() || impl_->conn->closed(); }

void Owner::watch(std::function<void()> changed) {
  std::lock_guard lock(impl_->m);
  impl_->changed = std::move(changed);
}

// Example: publishes A and B get tickets 1 and 2 before the thread runs; B overwrites A in
// `pending` and is answered under ticket 2, so A sees 2 ≥ 1 but not 1 and returns false.
bool Owner::publish(Offer offer) {
  auto& p = *impl_;
  std::unique_lock lock(p.m);
  p.pending = std::move(offer);
  std::uint64_t ticket = ++p.asked;
  p.signal();
  p.answered_cv.notify_all();  // an owner thread whose server went away waits here
  // The owner thread waits `timeout` at most for the server's time, and
  // then makes two round trips.
  bool done = p.answered_cv.wait_for(lock, p.timeout * 2, [&] { return p.answered >= ticket; });
  return done && p.answered == ticket && p.answer;
}

}  // namespace kelm::platform::pasteboard::x11
