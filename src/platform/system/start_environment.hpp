#pragma once

// The environment the program was started with, the one its children get.
// It is taken while the process starts, before main and before any thread,
// so what the program later sets in its own environment for itself and its
// WebKit processes (no JIT, two malloc arenas, no GL) stays with them. The
// launch's own startup-notification tokens are left out: the toolkit takes
// them out of the environment so that no child claims this launch.
namespace kelm::platform::system {

// A null-terminated list of "NAME=value" entries, fixed for the life of the
// process; safe to read from any thread.
char* const* start_environment();

}  // namespace kelm::platform::system
