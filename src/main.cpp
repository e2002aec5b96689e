#include <csignal>
#include <cstdio>

#include "platform/system/limits.hpp"
#include "shell/shell.hpp"

namespace {
// Before main: a write to a closed pipe or socket fails with an error its
// caller handles, instead of ending the process.
const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
}  // namespace

int main(int argc, char** argv) {
  (void)sigpipe_ignored;
  // A copied selection holds one descriptor per file while it is offered.
  kelm::platform::system::raise_open_file_limit();
  if (auto failed = kelm::shell::run(argc, argv)) {
    std::fprintf(stderr, "Kelm could not start: %s\n", failed->text.c_str());
    return 1;
  }
  return 0;
}
