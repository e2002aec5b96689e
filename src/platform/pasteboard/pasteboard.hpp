#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The system clipboard as the clipboard thread sees it. A backend is created
// on that thread and used only there.
namespace kelm::platform::pasteboard {

class Backend {
 public:
  virtual ~Backend() = default;
  // Grows with every change of the clipboard's contents, ours included.
  virtual std::int64_t change_count() = 0;
  // nullopt when the clipboard holds no text or it cannot be read.
  virtual std::optional<std::string> read_text() = 0;
  // nullopt when the read failed; an empty list when no files are held.
  virtual std::optional<std::vector<std::string>> read_files() = 0;
  virtual bool write_text(std::string_view text) = 0;
  virtual bool write_files(const std::vector<std::string>& paths) = 0;
  // Asks to be told soon after the clipboard may have changed, so a copy is
  // looked at at once rather than at the next poll. `changed` is called from
  // a thread of the backend's own until the backend is destroyed, and must
  // not block. A backend that cannot tell never calls it.
  virtual void on_change(std::function<void()> changed) { (void)changed; }
};

// Makes the backend; called on the clipboard thread. nullptr when the
// platform clipboard cannot be reached.
using Factory = std::function<std::unique_ptr<Backend>()>;

}  // namespace kelm::platform::pasteboard
