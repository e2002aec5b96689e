#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard/pasteboard.hpp"

namespace kelm::platform::pasteboard {

// A clipboard held in memory, for headless devices and tests. Other threads
// play the other applications: they copy into it and read what we wrote.
class MemoryPasteboard : public std::enable_shared_from_this<MemoryPasteboard> {
 public:
  struct Contents {
    std::optional<std::string> text;
    std::vector<std::string> files;
    bool operator==(const Contents&) const = default;
  };

  // Foreign copies, as another application would make them.
  void copy_text(std::string text);
  void copy_files(std::vector<std::string> paths);
  void copy_files_and_text(std::vector<std::string> paths, std::string text);
  void copy_other();  // neither text nor files (an image, say)

  Contents contents() const;
  std::int64_t change_count() const;
  std::size_t writes() const;  // writes made through a backend

  // Test hooks.
  void set_fail_writes(bool fail);
  void set_fail_open(bool fail);
  void set_fail_file_reads(bool fail);
  // The next successful write through a backend is followed at once by this
  // foreign copy, before the writer can read the change count.
  void race_next_write(std::string foreign_text);

  Factory factory();

 private:
  friend class MemoryBackend;
  mutable std::mutex m_;
  Contents contents_;
  std::int64_t count_ = 0;
  std::size_t writes_ = 0;
  bool fail_writes_ = false;
  bool fail_open_ = false;
  bool fail_file_reads_ = false;
  std::optional<std::string> race_;
  // Backends told of foreign copies; held apart from m_ and while they are
  // told, so none is told after it unregistered.
  std::mutex watch_m_;
  std::map<int, std::function<void()>> watchers_;
  int next_watcher_ = 0;
  void foreign(Contents c);
  int watch(std::function<void()> changed);
  void unwatch(int id);
  bool write(Contents c);
};

std::shared_ptr<MemoryPasteboard> make_memory_pasteboard();

}  // namespace kelm::platform::pasteboard
