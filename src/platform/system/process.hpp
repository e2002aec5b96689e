#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Child processes, started without a shell: the program path and an argument
// list, standard input from /dev/null, no descriptor of ours but 0 to 2
// inherited, the environment the program was started with (see
// start_environment.hpp), every signal at its default and none blocked, and
// every child reaped.
namespace kelm::platform::system {

struct Finished {
  bool exited = false;     // ended by exit(), not by a signal
  int status = 0;          // exit status when `exited`
  bool truncated = false;  // wrote more than the cap; it was ended then
  std::string output;      // standard output, at most the cap
};

// Runs the program and waits for it. Standard output is captured up to
// `cap` bytes (a child that writes more is killed); standard error goes to
// /dev/null. nullopt when it cannot be started.
std::optional<Finished> run_captured(const std::string& program, const std::vector<std::string>& args, std::size_t cap);

// Starts the program with our standard output and error and returns at once;
// a helper thread reaps it. false when it cannot be started.
bool start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelm::platform::system
