/*
 * Keeps an in-memory clipboard whose contents, change count and test switches sit under `m_`.
 * Foreign copies replace the contents and bump the count, then notify registered watchers under
 * the separate `watch_m_`. `MemoryBackend` presents the board through the `Backend` interface and
 * keeps at most one watcher, which it drops on destruction. `factory` hands out backends that
 * share ownership of the board, while the factory itself holds it only weakly.
 */
#include "platform/pasteboard/memory.hpp"

namespace kelm::platform::pasteboard {

class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemoryPasteboard> p) : p_(std::move(p)) {}
  // `foreign` holds `watch_m_` while it calls watchers, so unregistering here waits out a notice
  // in progress. The callback is never run after the backend is gone.
  ~MemoryBackend() override {
    if (watch_) p_->unwatch(*watch_);
  }

  std::int64_t change_count() override { return p_->change_count(); }

  std::optional<std::string> read_text() override {
    std::lock_guard lock(p_->m_);
    return p_->contents_.text;
  }

  std::optional<std::vector<std::string>> read_files() override {
    std::lock_guard lock(p_->m_);
    if (p_->fail_file_reads_) return std::nullopt;
    return p_->contents_.files;
  }

  // A text write clears the file list, and a file write clears the text.
  bool write_text(std::string_view text) override { return p_->write({std::string(text), {}}); }

  bool write_files(const std::vector<std::string>& paths) override { return p_->write({std::nullopt, paths}); }

  void on_change(std::function<void()> changed) override {
    // Drop the earlier registration first, so a second `on_change` replaces the callback rather
    // than adding one.
    if (watch_) p_->unwatch(*watch_);
    watch_ = p_->watch(std::move(changed));
  }

 private:
  std::shared_ptr<MemoryPasteboard> p_;
  std::optional<int> watch_;
};

void MemoryPasteboard::foreign(Contents c) {
  {
    std::lock_guard lock(m_);
    contents_ = std::move(c);
    ++count_;
  }
  // `m_` is released before watchers run, so a watcher that reads the count or contents does not
  // block on the non-recursive mutex.
  std::lock_guard lock(watch_m_);
  for (auto& [id, changed] : watchers_) changed();
}

int MemoryPasteboard::watch(std::function<void()> changed) {
  std::lock_guard lock(watch_m_);
  watchers_.emplace(next_watcher_, std::move(changed));
  return next_watcher_++;
}

void MemoryPasteboard::unwatch(int id) {
  std::lock_guard lock(watch_m_);
  watchers_.erase(id);
}

void MemoryPasteboard::copy_text(std::string text) { foreign({std::move(text), {}}); }
void MemoryPasteboard::copy_files(std::vector<std::string> paths) { foreign({std::nullopt, std::move(paths)}); }
void MemoryPasteboard::copy_files_and_text(std::vector<std::string> paths, std::string text) {
  foreign({std::move(text), std::move(paths)});
}
// Empty contents still count as a change.
void MemoryPasteboard::copy_other() { foreign({}); }

bool MemoryPasteboard::write(Contents c) {
  std::lock_guard lock(m_);
  if (fail_writes_) return false;
  contents_ = std::move(c);
  ++count_;
  ++writes_;
  // Example: at count 5, a write brings the count to 6 and the raced copy to 7. The writer then
  // sees 7 and the foreign text, never its own 6.
  if (race_) {
    contents_ = {std::move(*race_), {}};
    race_.reset();
    ++count_;
  }
  return true;
}

MemoryPasteboard::Contents MemoryPasteboard::contents() const {
  std::lock_guard lock(m_);
  return contents_;
}

std::int64_t MemoryPasteboard::change_count() const {
  std::lock_guard lock(m_);
  return count_;
}

std::size_t MemoryPasteboard::writes() const {
  std::lock_guard lock(m_);
  return writes_;
}

void MemoryPasteboard::set_fail_writes(bool fail) {
  std::lock_guard lock(m_);
  fail_writes_ = fail;
}
void MemoryPasteboard::set_fail_open(bool fail) {
  std::lock_guard lock(m_);
  fail_open_ = fail;
}
void MemoryPasteboard::set_fail_file_reads(bool fail) {
  std::lock_guard lock(m_);
  fail_file_reads_ = fail;
}
void MemoryPasteboard::race_next_write(std::string foreign_text) {
  std::lock_guard lock(m_);
  race_ = std::move(foreign_text);
}

Factory MemoryPasteboard::factory() {
  // `weak_from_this` needs the board to be owned by a `shared_ptr`, as `make_memory_pasteboard`
  // makes it.
  std::weak_ptr<MemoryPasteboard> weak = weak_from_this();
  return [weak]() -> std::unique_ptr<Backend> {
    auto p = weak.lock();
    if (!p) return nullptr;
    {
      std::lock_guard lock(p->m_);
      if (p->fail_open_) return nullptr;
    }
    return std::make_unique<MemoryBackend>(p);
  };
}

std::shared_ptr<MemoryPasteboard> make_memory_pasteboard() { return std::make_shared<MemoryPasteboard>(); }

}  // namespace kelm::platform::pasteboard
