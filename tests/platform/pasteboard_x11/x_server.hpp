#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kelm::test::x11 {

// A child process with optional pipes to its stdin and from its stdout. The
// destructor ends it (SIGTERM, then SIGKILL) and reaps it.
class Child {
 public:
  struct Options {
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool quiet = false;   // stdout and stderr to /dev/null (unless piped)
    int pass_fd = -1;     // handed to the child as descriptor 3
    std::string display;  // DISPLAY for the child when not empty
  };
  Child(const std::vector<std::string>& argv, const Options& options);
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes everything to the child's stdin and closes it.
  bool feed(std::string_view data);
  // Reads its stdout until end of file; nullopt when the limit passed first.
  std::optional<std::string> read_all(std::chrono::milliseconds limit);
  // Its exit status, once it ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// An Xvfb of the test program's own on a display it picked itself; `extra`
// goes to its command line (for example "-extension", "XFIXES" to leave one
// out).
class Server {
 public:
  explicit Server(const std::vector<std::string>& extra = {});
  ~Server();
  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  void stop();

 private:
  std::optional<Child> child_;
  std::string display_;
};

// The shared server of this test program, started on first use; empty
// display when Xvfb is missing or would not start.
const std::string& display();

// Runs a command to its end within the limit: its stdout, or nullopt.
std::optional<std::string> output_of(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kelm::test::x11

#define SKIP_WITHOUT_X()                                                               \
  do {                                                                                 \
    if (::kelm::test::x11::display().empty()) GTEST_SKIP() << "Xvfb is not available"; \
  } while (0)
