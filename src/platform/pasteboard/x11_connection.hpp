#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct _XDisplay;

// A connection of our own to the X server, used by one thread only.
namespace kelm::platform::pasteboard::x11 {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  // nullptr, with the reason in `why`, when the server cannot be reached.
  static std::unique_ptr<Connection> open(const std::string& name, std::string* why);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* display() const { return d_; }
  // True once the server went away; every later call fails at once.
  bool lost() const { return lost_.load(); }
  // Looks for the end of the connection before Xlib can trip over it; false
  // once it is lost. Call before reading events.
  bool alive();
  // Whether the server has closed its end, for a thread other than the one
  // using the connection: it only looks at the socket.
  bool closed() const;

  enum class Ready { Events, Extra, Timeout, Lost };
  // Waits until an event is queued or readable, `extra_fd` is readable, or
  // the deadline passes (none: no limit). Flushes what we wrote first.
  Ready wait(std::optional<Clock::time_point> deadline, int extra_fd = -1);

 private:
  Connection() = default;
  void mark_lost();
  _XDisplay* d_ = nullptr;
  std::atomic<bool> lost_{false};
};

}  // namespace kelm::platform::pasteboard::x11
