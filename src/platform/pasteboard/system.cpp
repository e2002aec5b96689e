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
    // A desktop session's X server when there is one to reach; a headless
    // device still shares through a pasteboard of its own.
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
      if (auto x11 = open_x11()) return x11;
    return memory();
  };
}

}  // namespace kelm::platform::pasteboard
