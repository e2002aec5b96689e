#pragma once

#include "platform/pasteboard/pasteboard.hpp"

namespace kelm::platform::pasteboard {

// The pasteboard of the machine the device runs on, for a device started
// without one of its own: the X server's CLIPBOARD when DISPLAY names one;
// nullptr when that display cannot be used (nobody serves it, it refuses us,
// it lacks XFixes). Without DISPLAY, an in-memory pasteboard, which the
// factory keeps alive as long as any copy of it exists.
Factory system_backend();

}  // namespace kelm::platform::pasteboard
