#include "platform/pasteboard/system.hpp"

#include "platform/pasteboard/memory.hpp"

namespace kelm::platform::pasteboard {

Factory system_backend() {
  // The memory pasteboard's own factory holds it weakly; this one owns it.
  auto board = make_memory_pasteboard();
  Factory make = board->factory();
  return [board, make] { return make(); };
}

}  // namespace kelm::platform::pasteboard
