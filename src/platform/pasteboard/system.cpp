#include "platform/pasteboard/system.hpp"

#include <cstdlib>

#include "platform/pasteboard/memory.hpp"
#include "platform/pasteboard/x11.hpp"

namespace kelm::platform::pasteboard {

Factory system_backend() {
  // The memory pasteboard's own factory holds it weakly; this one owns it.
  auto board = make_memory_pasteboard();
  Factory memory = board->factory();
  return [board, memory]() -> std::unique_ptr<Backend> {
    // A device started without any display still shares through a
    // pasteboard of its own. A display that is named but cannot be used is
    // a failure: a private pasteboard there would take in received texts
    // and files that never reach the desktop.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return memory();
    return open_x11();
  };
}

}  // namespace kelm::platform::pasteboard
