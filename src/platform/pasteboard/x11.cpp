#include "platform/pasteboard/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>

#include "platform/log/log.hpp"
#include "platform/pasteboard/x11_connection.hpp"
#include "platform/pasteboard/x11_owner.hpp"
#include "platform/system/utf8.hpp"

namespace kelm::platform::pasteboard {
namespace {

using x11::Clock;
using x11::Connection;

constexpr std::string_view kLog = "brackenmoor_kelm::platform::pasteboard";
constexpr const char* kUtf8 = "UTF8_STRING";
constexpr const char* kPlain = "text/plain;charset=utf-8";
constexpr const char* kPlainBare = "text/plain";
constexpr const char* kString = "STRING";
constexpr const char* kText = "TEXT";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnome = "x-special/gnome-copied-files";
constexpr long kPieceLongs = 1 << 18;  // read properties 1 MiB at a time

enum class Got { Data, Refused, TimedOut, Failed };

struct Converted {
  Got got = Got::Failed;
  Atom type = None;
  int format = 0;
  std::string bytes;                 // format 8
  std::vector<unsigned long> items;  // format 32, as Xlib hands them out
};

Converted outcome(Got got) {
  Converted c;
  c.got = got;
  return c;
}

// The text as an X STRING: ISO Latin-1's graphic characters with tab and
// newline and no other control character. nullopt when it does not fit.
std::optional<std::string> latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      if (b != '\t' && b != '\n' && (b < 0x20 || b == 0x7F)) return std::nullopt;
      out += static_cast<char>(b);
      continue;
    }
    // Only U+00A0 to U+00FF: two bytes led by C2 or C3.
    if ((b != 0xC2 && b != 0xC3) || i + 1 == utf8.size()) return std::nullopt;
    auto c = static_cast<unsigned char>(utf8[++i]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    unsigned code = ((b & 0x1Fu) << 6) | (c & 0x3Fu);
    if (code < 0xA0) return std::nullopt;
    out += static_cast<char>(code);
  }
  return out;
}

// What a text editor or terminal gets when it pastes copied files: the
// paths, one a line, as a file manager's copy gives them.
std::optional<std::string> paths_as_text(const std::vector<std::string>& paths) {
  std::string out;
  for (auto& p : paths) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  if (!system::is_valid_utf8(out)) return std::nullopt;
  return out;
}

class X11Backend final : public Backend {
 public:
  explicit X11Backend(X11Options options) : opt_(std::move(options)) {}

  ~X11Backend() override {
    owner_.reset();
    if (conn_ && !conn_->lost()) XDestroyWindow(d_, watch_);
  }

  bool init(std::string* why) {
    auto conn = Connection::open(opt_.display, why);
    if (!conn || !attach(std::move(conn), why)) return false;
    owner_ = x11::Owner::start(opt_.display, opt_.timeout, why);
    return owner_ != nullptr;
  }

  // Makes `conn` the watching connection: XFixes, the atoms, a window that
  // hears of every new owner, and the owner it finds now.
  bool attach(std::unique_ptr<Connection> conn, std::string* why) {
    Display* d = conn->display();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XFixesQueryExtension(d, &event_base, &error_base) || !XFixesQueryVersion(d, &major, &minor) || major < 1) {
      *why = "the X server has no XFixes extension";
      return false;
    }
    char* names[] = {const_cast<char*>("CLIPBOARD"),      const_cast<char*>("TARGETS"), const_cast<char*>("INCR"),
                     const_cast<char*>("KELM_SELECTION"), const_cast<char*>(kUtf8),     const_cast<char*>(kPlain),
                     const_cast<char*>(kUriList),         const_cast<char*>(kGnome)};
    Atom atoms[8];
    XInternAtoms(d, names, 8, False, atoms);
    Window watch = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    // An owner that sets the selection again, or goes away, changes it too.
    XFixesSelectSelectionInput(d, watch, atoms[0],
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    Window owner = XGetSelectionOwner(d, atoms[0]);
    if (conn->lost()) {
      *why = "the display connection was lost";
      return false;
    }
    conn_ = std::move(conn);
    d_ = d;
    fixes_event_ = event_base + XFixesSelectionNotify;
    clipboard_ = atoms[0];
    targets_ = atoms[1];
    incr_ = atoms[2];
    property_ = atoms[3];
    utf8_ = atoms[4];
    plain_ = atoms[5];
    uri_list_ = atoms[6];
    gnome_ = atoms[7];
    watch_ = watch;
    owner_at_ = owner;
    return true;
  }

  // A connection the server dropped while the display still serves (a
  // client killed it, the server shed it) is opened anew on the next call.
  // What changed meanwhile was not seen change by change: a new owner since
  // the last one we saw counts as one change, the same owner as none, so
  // the count only grows and a copy already reported is not reported again.
  void mend() {
    bool watching = conn_->alive();
    bool owning = owner_ && !owner_->lost();
    if (watching && owning) return;
    if (!outage_) {
      outage_ = true;
      platform::log::warning(kLog, "X11 clipboard connection lost", {{"connection", watching ? "owner" : "watcher"}});
    }
    std::string why;
    if (!watching) {
      auto conn = Connection::open(opt_.display, &why);
      auto seen = owner_at_;
      if (!conn || !attach(std::move(conn), &why)) return;
      if (owner_at_ != seen) ++count_;
      silent_at_.reset();
      targets_at_.reset();
    }
    if (!owning) {
      owner_.reset();
      owner_ = x11::Owner::start(opt_.display, opt_.timeout, &why);
      if (!owner_) return;
      if (changed_) watch_owner();
    }
    outage_ = false;
    platform::log::info(kLog, "X11 clipboard connection restored");
  }

  std::int64_t change_count() override {
    mend();
    if (behind_.exchange(false) && !conn_->lost()) XSync(d_, False);
    pump();
    return count_;
  }

  std::optional<std::string> read_text() override {
    mend();
    if (!has_owner()) return std::nullopt;
    auto offered = offered_targets();
    Atom pick = utf8_;
    if (offered.got == Got::Data && offered.format == 32) {
      if (offers(offered, utf8_)) {
        pick = utf8_;
      } else if (offers(offered, plain_)) {
        pick = plain_;
      } else {
        return std::nullopt;
      }
    } else if (offered.got != Got::Refused) {
      return std::nullopt;
    }
    auto text = convert(pick);
    if (text.got != Got::Data || text.format != 8) return std::nullopt;
    if (!system::is_valid_utf8(text.bytes)) {
      platform::log::warning(kLog, "X11 clipboard text is not UTF-8");
      return std::nullopt;
    }
    return std::move(text.bytes);
  }

  std::optional<std::vector<std::string>> read_files() override {
    mend();
    pump();
    if (conn_->lost()) return std::nullopt;
    if (!has_owner()) return std::vector<std::string>{};
    auto offered = offered_targets();
    std::vector<Atom> order;
    if (offered.got == Got::Data && offered.format == 32) {
      for (Atom a : {uri_list_, gnome_})
        if (offers(offered, a)) order.push_back(a);
    } else if (offered.got == Got::Refused) {
      // An owner that lists no targets may still hold files.
      order = {uri_list_, gnome_};
    } else {
      return std::nullopt;
    }
    for (Atom a : order) {
      auto list = convert(a);
      if (list.got == Got::Refused) continue;
      if (list.got != Got::Data || list.format != 8) return std::nullopt;
      std::string problem;
      auto paths =
          a == uri_list_ ? parse_uri_list(list.bytes, &problem) : parse_gnome_copied_files(list.bytes, &problem);
      if (!paths) {
        platform::log::warning(kLog, "X11 clipboard file list is malformed", {{"reason", problem}});
        return std::nullopt;
      }
      return std::move(*paths);
    }
    return std::vector<std::string>{};
  }

  bool write_text(std::string_view text) override {
    std::string t(text);
    auto narrow = latin1(text);
    // text/plain without a charset is read as UTF-8 by today's toolkits; TEXT
    // leaves the encoding to us and the type we answer with names it.
    x11::Offer offer{{kUtf8, t, {}}, {kPlain, t, {}}, {kPlainBare, t, {}}};
    if (narrow) {
      offer.push_back({kText, *narrow, kString});
      offer.push_back({kString, std::move(*narrow), {}});
    } else {
      offer.push_back({kText, std::move(t), kUtf8});
    }
    return publish(std::move(offer));
  }

  bool write_files(const std::vector<std::string>& paths) override {
    auto uris = encode_uri_list(paths);
    auto gnome = encode_gnome_copied_files(paths);
    if (!uris || !gnome) return false;
    x11::Offer offer{{kUriList, std::move(*uris), {}}, {kGnome, std::move(*gnome), {}}};
    if (auto text = paths_as_text(paths)) {
      offer.push_back({kUtf8, *text, {}});
      offer.push_back({kPlainBare, std::move(*text), {}});
    }
    return publish(std::move(offer));
  }

  void on_change(std::function<void()> changed) override {
    changed_ = std::move(changed);
    if (owner_) watch_owner();
  }

 private:
  X11Options opt_;
  std::unique_ptr<Connection> conn_;
  Display* d_ = nullptr;
  Window watch_ = 0;
  int fixes_event_ = 0;
  Atom clipboard_ = 0, targets_ = 0, incr_ = 0, property_ = 0, utf8_ = 0, plain_ = 0, uri_list_ = 0, gnome_ = 0;
  std::int64_t count_ = 0;
  // The count at which the owner last failed to answer: until the clipboard
  // changes, further reads fail at once instead of waiting again.
  std::optional<std::int64_t> silent_at_;
  std::optional<std::pair<std::int64_t, Converted>> targets_at_;
  // Set by the owner's thread when it saw the clipboard change hands.
  std::atomic<bool> behind_{false};
  std::unique_ptr<x11::Owner> owner_;
  std::function<void()> changed_;
  // The clipboard's owner as the last notice we read left it.
  Window owner_at_ = None;
  // A lost connection was logged and not yet opened anew.
  bool outage_ = false;

  void watch_owner() {
    owner_->watch([this, changed = changed_] {
      // The watcher's connection may not have read the server's notice yet
      // when it asks for the count; the next count takes a round trip.
      behind_.store(true);
      changed();
    });
  }

  void note(const XEvent& ev) {
    if (ev.type != fixes_event_) return;
    auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    if (notice.selection != clipboard_) return;
    ++count_;
    owner_at_ = notice.subtype == XFixesSetSelectionOwnerNotify ? notice.owner : None;
  }

  void pump() {
    while (conn_->alive() && XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      note(ev);
    }
  }

  bool has_owner() {
    pump();
    return !conn_->lost() && XGetSelectionOwner(d_, clipboard_) != None;
  }

  // The owner's TARGETS, asked once per change: a poll reads the file list
  // and then the text, and each would otherwise ask again.
  Converted offered_targets() {
    pump();
    if (targets_at_ && targets_at_->first == count_) return targets_at_->second;
    auto at = count_;
    auto offered = convert(targets_);
    if (offered.got == Got::Data || offered.got == Got::Refused) targets_at_.emplace(at, offered);
    return offered;
  }

  static bool offers(const Converted& c, Atom a) {
    return std::find(c.items.begin(), c.items.end(), a) != c.items.end();
  }

  bool publish(x11::Offer offer) {
    mend();
    if (conn_->lost() || !owner_ || !owner_->publish(std::move(offer))) return false;
    // The server has made us the owner; one round trip here brings its
    // notice of that, so the count read next includes our own write.
    XSync(d_, False);
    pump();
    return !conn_->lost();
  }

  // Asks the owner for one target into a window made for this one request,
  // so a late answer to an earlier request cannot be taken for this one.
  Converted convert(Atom target) {
    pump();
    if (conn_->lost()) return {};
    if (silent_at_ == count_) return outcome(Got::TimedOut);
    auto at = count_;
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    Window w =
        XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
    XConvertSelection(d_, clipboard_, target, property_, w, CurrentTime);
    auto result = receive(w, target);
    if (!conn_->lost()) {
      XDestroyWindow(d_, w);
      XFlush(d_);
    }
    if (result.got == Got::TimedOut) {
      if (count_ == at) silent_at_ = at;
      platform::log::warning(kLog, "X11 clipboard owner did not answer", {{"target", atom_name(target)}});
    }
    return result;
  }

  Converted receive(Window w, Atom target) {
    auto now = Clock::now();
    auto step = now + opt_.timeout;
    auto limit = now + opt_.timeout * 5;
    Converted out;
    bool incr = false;
    Atom property = property_;
    for (;;) {
      auto ready = conn_->wait(std::min(step, limit));
      if (ready == Connection::Ready::Timeout) return outcome(Got::TimedOut);
      if (ready != Connection::Ready::Events) return {};
      XEvent ev;
      XNextEvent(d_, &ev);
      note(ev);
      if (!incr && ev.type == SelectionNotify && ev.xselection.requestor == w) {
        if (ev.xselection.property == None) return outcome(Got::Refused);
        property = ev.xselection.property;
        if (!take(w, property, out, target)) return {};
        if (out.type != incr_) {
          out.got = Got::Data;
          return out;
        }
        // The owner sends the data in chunks, each after we delete the last.
        if (out.format == 32 && !out.items.empty() && out.items[0] > opt_.max_bytes) return too_large(target);
        incr = true;
        out = {};
        step = Clock::now() + opt_.timeout;
      } else if (incr && ev.type == PropertyNotify && ev.xproperty.window == w && ev.xproperty.atom == property &&
                 ev.xproperty.state == PropertyNewValue) {
        Converted piece;
        if (!take(w, property, piece, target)) return {};
        if (piece.bytes.empty() && piece.items.empty()) {
          out.got = Got::Data;
          return out;
        }
        if (out.format != 0 && (piece.format != out.format || piece.type != out.type)) return {};
        out.type = piece.type;
        out.format = piece.format;
        if (out.bytes.size() + piece.bytes.size() > opt_.max_bytes) return too_large(target);
        out.bytes += piece.bytes;
        out.items.insert(out.items.end(), piece.items.begin(), piece.items.end());
        step = Clock::now() + opt_.timeout;
      }
    }
  }

  // Reads a whole property and deletes it.
  bool take(Window w, Atom property, Converted& out, Atom target) {
    long offset = 0;
    for (;;) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, w, property, offset, kPieceLongs, False, AnyPropertyType, &type, &format, &count,
                             &after, &data) != Success)
        return false;
      std::unique_ptr<unsigned char, int (*)(void*)> hold(data, XFree);
      if (type == None || (format != 8 && format != 32)) return false;
      out.type = type;
      out.format = format;
      if (format == 8) {
        if (out.bytes.size() + count + after > opt_.max_bytes) {
          too_large(target);
          return false;
        }
        out.bytes.append(reinterpret_cast<const char*>(data), count);
        offset += static_cast<long>(count / 4);
      } else {
        if ((out.items.size() + count) * 4 + after > opt_.max_bytes) {
          too_large(target);
          return false;
        }
        auto* items = reinterpret_cast<const unsigned long*>(data);
        out.items.insert(out.items.end(), items, items + count);
        offset += static_cast<long>(count);
      }
      if (after == 0) break;
    }
    XDeleteProperty(d_, w, property);
    XFlush(d_);
    return !conn_->lost();
  }

  Converted too_large(Atom target) {
    platform::log::warning(kLog, "X11 clipboard contents too large",
                           {{"target", atom_name(target)}, {"limit", opt_.max_bytes}});
    return {};
  }

  std::string atom_name(Atom a) {
    if (conn_->lost()) return {};
    char* name = XGetAtomName(d_, a);
    std::string out = name ? name : "";
    if (name) XFree(name);
    return out;
  }
};

}  // namespace

std::unique_ptr<Backend> open_x11(const X11Options& options) {
  std::string why;
  auto backend = std::make_unique<X11Backend>(options);
  if (!backend->init(&why)) {
    platform::log::warning(kLog, "X11 clipboard unavailable", {{"reason", why}});
    return nullptr;
  }
  return backend;
}

}  // namespace kelm::platform::pasteboard
