#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "platform/system/recent_ids.hpp"
#include "platform/async/channel.hpp"
#include "platform/pasteboard/pasteboard.hpp"

namespace kelm::clipboard {

struct ClipboardEvent {
  struct Text {
    std::string id;
    std::string text;
  };
  struct NetworkChanged {};
  struct Unreadable {};
  struct Files {
    std::string id;
    std::vector<std::string> paths;
    std::uint32_t change_count = 0;
  };
  struct Changed {};
  std::variant<Text, NetworkChanged, Unreadable, Files, Changed> value;
};

inline constexpr std::size_t kMaxTextBytes = 32768;

// Keeps the watcher from taking a remote text twice, and from reporting
// texts too long to send.
class EchoGuard {
 public:
  // True when the event id was already taken; a text is taken only once it
  // reached the pasteboard, so a failed write can be tried again.
  bool seen(std::string_view event_id) const { return recent_.contains(event_id); }
  // Remembers a text written to the pasteboard; true when the id was new.
  bool remote(std::string_view event_id);
  static bool local(std::string_view text) { return text.size() <= kMaxTextBytes; }

 private:
  platform::system::RecentIds recent_;
};

struct FilePaths {
  std::uint32_t change_count = 0;
  std::vector<std::string> paths;
};

namespace macos {

struct Request {
  struct SetEnabled {
    bool enabled;
    platform::async::OneshotSender<error::Status> reply;
  };
  struct Apply {
    std::string event_id;
    std::string text;
    platform::async::OneshotSender<error::Status> reply;
  };
  struct FilePaths {
    platform::async::OneshotSender<error::Result<clipboard::FilePaths>> reply;
  };
  struct ApplyFiles {
    std::vector<std::string> paths;
    std::uint32_t change_count;
    platform::async::OneshotSender<error::Status> reply;
  };
  struct Stop {};
  // From the thread's own pasteboard, which saw the clipboard change: poll
  // now rather than at the end of the wait.
  struct Poll {};
  std::variant<SetEnabled, Apply, FilePaths, ApplyFiles, Stop, Poll> value;
};

// Handle of the "kelm-clipboard" thread, the only user of the pasteboard.
// Dropping it stops the thread and waits for it.
class Clipboard {
 public:
  static error::Result<Clipboard> start(platform::async::Sender<ClipboardEvent> events,
                                        platform::pasteboard::Factory factory);
  Clipboard(Clipboard&&) noexcept;
  Clipboard& operator=(Clipboard&&) noexcept;
  ~Clipboard();

  platform::async::Sender<Request>& requests();
  // Set by the thread when an event could not be delivered.
  const std::shared_ptr<std::atomic<bool>>& dropped() const;

 private:
  struct Inner;
  explicit Clipboard(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace macos

// What the runtime owns and calls; requests never wait for room.
class Clipboard {
 public:
  explicit Clipboard(macos::Clipboard inner) : inner_(std::move(inner)) {}

  platform::async::Task<error::Status> set_enabled(bool enabled);
  platform::async::Task<error::Status> apply(std::string event_id, std::string text);
  platform::async::Task<error::Result<FilePaths>> file_paths();
  platform::async::Task<error::Status> apply_files(std::vector<std::string> paths, std::uint32_t change_count);
  // Reads and clears the dropped flag in one step.
  bool take_dropped();

 private:
  macos::Clipboard inner_;
};

}  // namespace kelm::clipboard
