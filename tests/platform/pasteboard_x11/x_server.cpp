/*
 * Runs helper programs for the tests and one shared Xvfb server. Child forks and execs a program
 * with an optional stdin pipe, stdout pipe, extra descriptor and DISPLAY override, and its stop()
 * sends SIGTERM, then SIGKILL. Server starts Xvfb on a display it picks itself and reads the
 * chosen number back. `display()` starts that server on first use and keeps it for the rest of the
 * program. `output_of` and `eventually` build on these.
 */
#include "x_server.hpp"

#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kelm::test::x11 {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already past gives 0, so poll returns at once instead of blocking.
  return left < 0 ? 0 : static_cast<int>(left);
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  // Without PATH, two default directories are searched. Entries split at each colon, so "a::b"
  // tries "a", the empty directory, then "b".
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return false;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Options& o) {
  // A child whose pipe reader died must not take the test program with it.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // O_CLOEXEC keeps each pipe from leaking into other children. dup2 in the child clears the flag
  // on the descriptors it installs.
  if (o.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return;
  if (o.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // DISPLAY is replaced only when an override is given; otherwise the inherited value passes
    // through.
    if (!o.display.empty() && std::strncmp(*e, "DISPLAY=", 8) == 0) continue;
    env.emplace_back(*e);
  }
  if (!o.display.empty()) env.push_back("DISPLAY=" + o.display);
  // Everything is built before fork, because the child may only make async-signal-safe calls until
  // exec.
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The child ends with us, so a
    // crashed test leaves no Xvfb or xclip behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come, so the child leaves.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(o.pipe_stdin ? in[0] : null, 0);
    if (o.pipe_stdout)
      ::dup2(out[1], 1);
    else if (o.quiet)
      ::dup2(null, 1);
    if (o.quiet) ::dup2(null, 2);
    // dup2 of fd 3 onto itself keeps its close-on-exec flag, so that flag is cleared directly
    // instead.
    if (o.pass_fd == 3)
      ::fcntl(3, F_SETFD, 0);
    else if (o.pass_fd >= 0)
      ::dup2(o.pass_fd, 3);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent closes the child's ends, so end-of-file and broken pipes are seen once the child
  // exits.
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  if (pid < 0) {
    if (in[1] >= 0) ::close(in[1]);
    if (out[0] >= 0) ::close(out[0]);
    return;
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_) {
  // The moved-from object is left with nothing, so its destructor stops no process.
  o.pid_ = -1;
  o.in_ = o.out_ = -1;
}

Child::~Child() { stop(); }

// Writes everything, then always closes stdin so the child sees end of input. It can be used only
// once.
bool Child::feed(std::string_view data) {
  if (in_ < 0) return false;
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in_);
  in_ = -1;
  return ok;
}

std::optional<std::string> Child::read_all(std::chrono::milliseconds limit) {
  if (out_ < 0) return std::nullopt;
  auto deadline = Clock::now() + limit;
  std::string data;
  char buf[65536];
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    // A timeout returns nullopt and leaves the pipe open.
    if (r == 0) return std::nullopt;
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end-of-file, when the child has closed its stdout.
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_);
  out_ = -1;
  return data;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // As shells report it, a signal death gives 128 plus the signal, so SIGTERM (15) gives 143.
      // Clearing `pid_` makes a later wait or stop do nothing.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::stop() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Only a child that ignores SIGTERM for 3 seconds is sent SIGKILL.
  if (!wait(std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(3));
  }
}

Server::Server(const std::vector<std::string>& extra) {
  if (!on_path("Xvfb")) return;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  Child::Options o;
  o.quiet = true;
  o.pass_fd = p[1];
  // With -displayfd 3, Xvfb picks a free display and writes its number and a newline to fd 3.
  // -noreset keeps it from resetting when its last client leaves.
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-screen", "0", "320x240x24"});
  child_.emplace(argv, o);
  ::close(p[1]);
  std::string number;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (child_->started()) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, remaining_ms(deadline)) <= 0) break;
    char c;
    if (::read(p[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number.push_back(c);
  }
  ::close(p[0]);
  if (number.empty()) {
    child_.reset();
    return;
  }
  // A server that wrote "99\n" gets the display ":99". With no number, the display stays empty.
  display_ = ":" + number;
}

Server::~Server() { stop(); }

void Server::stop() {
  child_.reset();
  display_.clear();
}

const std::string& display() {
  // Xlib's default handler ends the process on any protocol error, such as
  // a test client answering a window that is already gone.
  static bool handler = (XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }), true);
  (void)handler;
  // The server starts on the first call and stays up until the program exits.
  static Server server;
  return server.display();
}

std::optional<std::string> output_of(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Child::Options o;
  o.pipe_stdout = true;
  o.display = display();
  Child c(argv, o);
  if (!c.started()) return std::nullopt;
  auto out = c.read_all(limit);
  // Both the read and the wait get the full limit. A nonzero exit status counts as failure.
  if (!out || c.wait(limit) != 0) return std::nullopt;
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // The condition is checked once before any sleep, then every 5 ms until the deadline.
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kelm::test::x11
