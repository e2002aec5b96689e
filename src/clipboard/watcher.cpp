/*
 * Runs the pasteboard on its own thread and talks to it only through a bounded request queue.
 * start creates the queue and the thread, which opens the pasteboard and acknowledges before start
 * returns. The thread then waits on the queue and serves requests. When a wait times out with
 * watching on, it polls the change count and offers Changed, Files or Text events without ever
 * blocking. A pasteboard change rings the Bell, which queues at most one Poll. The outer Clipboard
 * wraps each request with a one-shot reply, and dropping the handle sends Stop, releases both
 * senders and joins the thread.
 */
#include <pthread.h>

#include <exception>
#include <mutex>
#include <thread>

#include "clipboard/clipboard.hpp"
#include "platform/log/log.hpp"
#include "platform/system/failure.hpp"
#include "platform/system/overloaded.hpp"
#include "platform/async/timing.hpp"
#include "platform/system/uuid.hpp"

namespace kelm::clipboard {

// The id is remembered only here, after a write succeeded; insert reports whether it was new.
bool EchoGuard::remote(std::string_view event_id) { return recent_.insert(event_id); }

namespace macos {
namespace {

namespace async = platform::async;
constexpr std::string_view kTarget = "brackenmoor_kelm::clipboard::macos";
using error::KelmError;

// How the pasteboard wakes the thread: a Poll on the request queue the thread
// waits on. It holds a sender only while the handle lives, so the queue still
// ends when the handle goes; and at most one Poll waits in the queue.
struct Bell {
  std::mutex m;
  async::Sender<Request> requests;
  std::atomic<bool> queued{false};

  void ring() {
    // exchange returns the old flag, so a ring while a Poll is already queued does nothing.
    if (queued.exchange(true)) return;
    // The lock keeps silence from resetting the sender while try_send uses it. When the send
    // fails, the flag is cleared so a later ring can try again.
    std::lock_guard lock(m);
    // A full queue is served first and the poll follows its wait.
    if (requests.try_send(Request{Request::Poll{}}) != async::SendResult::Sent) queued.store(false);
  }
  void silence() {
    std::lock_guard lock(m);
    requests.reset();
  }
};

struct Watcher {
  Watcher(async::Receiver<Request> rx, async::Sender<ClipboardEvent> tx, std::shared_ptr<std::atomic<bool>> flag,
          std::shared_ptr<Bell> b)
      : requests(std::move(rx)), events(std::move(tx)), dropped(std::move(flag)), bell(std::move(b)) {}

  async::Receiver<Request> requests;
  async::Sender<ClipboardEvent> events;
  std::shared_ptr<std::atomic<bool>> dropped;
  std::shared_ptr<Bell> bell;
  std::unique_ptr<platform::pasteboard::Backend> board;
  bool enabled = false;
  // The change count last seen or written by this thread. poll reports only counts that differ, so
  // the thread's own writes are not echoed back as copies.
  std::int64_t baseline = 0;
  EchoGuard guard;

  // Offered, never awaited: a runtime that is busy or stopping cannot hold
  // this thread.
  void deliver(ClipboardEvent e) {
    // A failed offer sets the shared flag that take_dropped reads and clears.
    if (events.try_send(e) != async::SendResult::Sent) dropped->store(true);
  }

  std::vector<std::string> files() { return board->read_files().value_or(std::vector<std::string>{}); }

  void poll() {
    std::int64_t count = board->change_count();
    if (count == baseline) return;
    platform::log::info(kTarget, "Mac system clipboard changed");
    deliver({ClipboardEvent::Changed{}});
    // Changed goes out for every new count; files, when present, win over text.
    auto paths = files();
    if (!paths.empty()) {
      deliver(
          {ClipboardEvent::Files{platform::system::new_uuid(), std::move(paths), static_cast<std::uint32_t>(count)}});
      baseline = count;
      return;
    }
    if (auto text = board->read_text(); text && EchoGuard::local(*text)) {
      platform::log::info(kTarget, "Mac clipboard text read successfully");
      deliver({ClipboardEvent::Text{platform::system::new_uuid(), std::move(*text)}});
    }
    // The baseline moves even when no text was read or the text was too long, so one change is
    // reported once.
    baseline = count;
  }

  void serve(Request::SetEnabled& r) {
    enabled = r.enabled;
    platform::log::info(kTarget, "Mac clipboard watcher state changed", {{"enabled", enabled}});
    // Re-baselined so changes made while watching was off are not reported once it is on.
    baseline = board->change_count();
    r.reply.send({});
  }

  void serve(Request::Apply& r) {
    // Refused when watching is off or this event id was already taken.
    if (!enabled || guard.seen(r.event_id)) {
      r.reply.send(KelmError::PermissionDenied);
      return;
    }
    if (!board->write_text(r.text)) {
      r.reply.send(KelmError::PermissionDenied);
      return;
    }
    guard.remote(r.event_id);
    // Taking the new count means the next poll does not see this write as a local copy.
    baseline = board->change_count();
    r.reply.send({});
  }

  void serve(Request::FilePaths& r) {
    auto paths = files();
    auto count = static_cast<std::uint32_t>(board->change_count());
    r.reply.send(clipboard::FilePaths{count, std::move(paths)});
  }

  void serve(Request::ApplyFiles& r) {
    auto count = static_cast<std::uint32_t>(board->change_count());
    // Files are written only onto the pasteboard state the caller saw: a copy made since that
    // count, or watching being off, gives InvalidState.
    if (count != r.change_count || !enabled) {
      r.reply.send(KelmError::InvalidState);
      return;
    }
    if (!board->write_files(r.paths)) {
      r.reply.send(KelmError::PermissionDenied);
      return;
    }
    baseline = board->change_count();
    r.reply.send({});
  }

  void serve(Request::Poll&) {
    // Cleared first: a change during this poll rings again.
    bell->queued.store(false);
    if (enabled) poll();
  }

  // Opens the pasteboard and takes the first baseline; false when it cannot
  // be reached.
  bool open(const platform::pasteboard::Factory& factory) {
    try {
      // An empty factory and a null backend both fail. The change callback holds the bell by
      // shared pointer, so the bell lives as long as the callback does.
      board = factory ? factory() : nullptr;
      if (!board) return false;
      board->on_change([bell = bell] { bell->ring(); });
      baseline = board->change_count();
      return true;
    } catch (...) {
      platform::log::error(kTarget, "Mac clipboard could not be opened",
                           {{"failure", platform::system::current_failure()}});
    }
    // Reached only after an exception: the half-opened backend is dropped.
    board.reset();
    return false;
  }

  // The loop. A failure inside ends the pasteboard it was using as a crash
  // would, without taking the process with it: requests are refused until
  // the next switch of watching opens a new pasteboard.
  void run_guarded(const platform::pasteboard::Factory& factory) {
    for (;;) {
      try {
        run(factory);
        return;
      } catch (...) {
        platform::log::error(kTarget, "Mac clipboard thread stopped after a failure",
                             {{"failure", platform::system::current_failure()}});
      }
      // After a failure the loop starts over with no pasteboard and watching off, so run hands
      // requests to revive until a SetEnabled reopens it.
      board.reset();
      enabled = false;
    }
  }

  // A request while no pasteboard is open, after a failure: what an ended
  // thread would answer, except that a switch of watching starts afresh.
  void revive(Request& req, const platform::pasteboard::Factory& factory) {
    // Only a switch of watching tries to reopen the pasteboard. Every other request is answered as
    // an ended thread would, and a Poll just clears the bell's flag.
    std::visit(platform::system::Overloaded{
                   [&](Request::SetEnabled& r) {
                     if (!open(factory)) {
                       r.reply.send(KelmError::PermissionDenied);
                       return;
                     }
                     platform::log::info(kTarget, "Mac clipboard opened again");
                     serve(r);
                   },
                   [](Request::Apply& r) { r.reply.send(KelmError::InvalidState); },
                   [](Request::FilePaths& r) { r.reply.send(KelmError::InvalidState); },
                   [](Request::ApplyFiles& r) { r.reply.send(KelmError::InvalidState); },
                   [this](Request::Poll&) { bell->queued.store(false); },
                   [](Request::Stop&) {},
               },
               req.value);
  }

  void run(const platform::pasteboard::Factory& factory) {
    for (;;) {
      bool finished = false;
      // While watching is off only a request can change anything: sleep until one comes.
      auto wait = enabled ? async::timing().clipboard_poll : std::chrono::steady_clock::duration(std::chrono::hours(1));
      auto req = requests.receive_blocking_for(wait, finished);
      if (finished) return;
      if (req) {
        if (std::holds_alternative<Request::Stop>(req->value)) return;
        if (!board) {
          revive(*req, factory);
          continue;
        }
        std::visit(
            [this](auto& r) {
              // Stop was handled above, so it is left out at compile time and every other
              // alternative goes to its serve overload.
              if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, Request::Stop>) serve(r);
            },
            req->value);
        continue;
      }
      if (enabled) poll();
    }
  }
};

}  // namespace

struct Clipboard::Inner {
  async::Sender<Request> requests;
  std::shared_ptr<std::atomic<bool>> dropped;
  std::shared_ptr<Bell> bell = std::make_shared<Bell>();
  std::thread thread;

  ~Inner() {
    // Stop is offered without waiting; a full queue may refuse it.
    requests.try_send(Request{Request::Stop{}});
    // Releasing the senders ends the thread even when Stop found no room.
    requests.reset();
    // The bell holds its own sender, which also has to go before the queue can end and the join
    // below can return.
    bell->silence();
    if (thread.joinable()) thread.join();
  }
};

error::Result<Clipboard> Clipboard::start(async::Sender<ClipboardEvent> events, platform::pasteboard::Factory factory) {
  auto [req_tx, req_rx] = async::channel<Request>(32);
  auto [ack_tx, ack_rx] = async::oneshot<bool>();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto inner = std::make_unique<Inner>();
  inner->requests = std::move(req_tx);
  // The bell shares the queue, so its Polls line up behind the requests.
  inner->bell->requests = inner->requests;
  inner->dropped = dropped;
  try {
    inner->thread = std::thread([ack = std::move(ack_tx), rx = std::move(req_rx), events = std::move(events), dropped,
                                 bell = inner->bell, factory = std::move(factory)]() mutable {
      pthread_setname_np(pthread_self(), "kelm-clipboard");
      Watcher w(std::move(rx), std::move(events), dropped, std::move(bell));
      if (!w.open(factory)) {
        ack.send(false);
        return;
      }
      // When nobody waits for the acknowledgement any more, the thread ends without running.
      if (!ack.send(true)) return;
      w.run_guarded(factory);
    });
  } catch (const std::system_error&) {
    // A thread that cannot be created is reported the same way as a pasteboard that cannot be
    // opened.
    return KelmError::PermissionDenied;
  }
  // Blocks the caller until the thread has opened the pasteboard or failed to.
  auto ok = ack_rx.receive_blocking();
  if (!ok || !*ok) {
    // On failure the thread is detached rather than joined and the senders are dropped, so the
    // Inner destructor finds no thread to join.
    inner->thread.detach();
    inner->requests.reset();
    inner->bell->silence();
    return KelmError::PermissionDenied;
  }
  return Clipboard(std::move(inner));
}

Clipboard::Clipboard(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Clipboard::Clipboard(Clipboard&&) noexcept = default;
Clipboard& Clipboard::operator=(Clipboard&&) noexcept = default;
Clipboard::~Clipboard() = default;

async::Sender<Request>& Clipboard::requests() { return inner_->requests; }
const std::shared_ptr<std::atomic<bool>>& Clipboard::dropped() const { return inner_->dropped; }

}  // namespace macos

namespace {

namespace async = platform::async;
using error::KelmError;

template <class T>
async::Task<T> ask(async::Sender<macos::Request>& requests, macos::Request req, async::OneshotReceiver<T> rx) {
  // Never waits for room. A full or closed queue, or a reply sender dropped unanswered, gives
  // InvalidState.
  if (requests.try_send(req) != async::SendResult::Sent) co_return KelmError::InvalidState;
  auto answer = co_await rx.receive();
  if (!answer) co_return KelmError::InvalidState;
  co_return std::move(*answer);
}

}  // namespace

async::Task<error::Status> Clipboard::set_enabled(bool enabled) {
  auto [tx, rx] = async::oneshot<error::Status>();
  return ask(inner_.requests(), {macos::Request::SetEnabled{enabled, std::move(tx)}}, std::move(rx));
}

async::Task<error::Status> Clipboard::apply(std::string event_id, std::string text) {
  // Texts over kMaxTextBytes or holding a NUL byte are refused here without reaching the thread.
  if (text.size() > kMaxTextBytes || text.find('\0') != std::string::npos)
    return []() -> async::Task<error::Status> { co_return KelmError::InvalidState; }();
  auto [tx, rx] = async::oneshot<error::Status>();
  return ask(inner_.requests(), {macos::Request::Apply{std::move(event_id), std::move(text), std::move(tx)}},
             std::move(rx));
}

async::Task<error::Result<FilePaths>> Clipboard::file_paths() {
  auto [tx, rx] = async::oneshot<error::Result<FilePaths>>();
  return ask(inner_.requests(), {macos::Request::FilePaths{std::move(tx)}}, std::move(rx));
}

async::Task<error::Status> Clipboard::apply_files(std::vector<std::string> paths, std::uint32_t change_count) {
  auto [tx, rx] = async::oneshot<error::Status>();
  return ask(inner_.requests(), {macos::Request::ApplyFiles{std::move(paths), change_count, std::move(tx)}},
             std::move(rx));
}

// Clearing on read means one burst of drops raises one notice.
bool Clipboard::take_dropped() { return inner_.dropped()->exchange(false); }

}  // namespace kelm::clipboard
