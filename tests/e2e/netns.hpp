#pragma once

// Test bed of hosts in network namespaces, made with scripts/netns: hosts
// 1..N at 10.77.0.<i>/24 on one bridge. A test can run code inside a host
// (a thread that has entered its namespace; threads it starts stay there) or
// run one program per host with that host's own HOME and XDG directories.
// The namespaces go when the bed is destroyed, and a watchdog removes them
// if the test process dies first. Needs root: make() says why not otherwise.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/address.hpp"

#ifndef KELM_SOURCE_DIR
#error "KELM_SOURCE_DIR must name the source tree"
#endif

namespace kelm::testing::netns {

inline std::string script() { return std::string(KELM_SOURCE_DIR) + "/scripts/netns"; }

// A child process with pipes to its stdin and from its stdout (stderr is
// left to the test's own). Destroying it kills it and reaps it.
class Process {
 public:
  Process() = default;
  Process(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  Process(Process&& o) noexcept { *this = std::move(o); }
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      kill();
      pid_ = std::exchange(o.pid_, -1);
      in_ = std::exchange(o.in_, -1);
      out_ = std::exchange(o.out_, -1);
      buffer_ = std::move(o.buffer_);
      status_ = o.status_;
    }
    return *this;
  }
  ~Process() { kill(); }

  bool running() const { return pid_ > 0 && !status_; }
  pid_t pid() const { return pid_; }

  bool write(const std::string& text) {
    if (in_ < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_stdin() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }

  // One line of output without its line feed; nullopt on time-out or end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (out_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(std::exchange(out_, -1));
        if (!buffer_.empty()) return std::exchange(buffer_, {});
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Waits for the exit status (as from waitpid); nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        return status_;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void kill() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGTERM);
      if (!wait(std::chrono::milliseconds(2000))) {
        ::kill(-pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = st;
      }
    }
    if (out_ >= 0) ::close(std::exchange(out_, -1));
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// Starts argv (argv[0] a path) in a process group of its own. A child that
// has died makes write() return false instead of ending the whole test
// program by SIGPIPE, which would leave its X servers and namespaces behind;
// the child itself starts with the default disposition.
inline std::optional<Process> spawn(const std::vector<std::string>& argv) {
  static const bool pipe_errors_returned = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)pipe_errors_returned;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  return Process(pid, in[1], out[0]);
}

class Bed {
 public:
  // Makes `count` hosts; on failure returns nullptr and says why in `why_not`.
  static std::unique_ptr<Bed> make(const std::string& prefix, int count, std::string& why_not) {
    if (::geteuid() != 0) {
      why_not = "network namespaces need root";
      return nullptr;
    }
    std::string name = prefix + std::to_string(::getpid());
    const std::string cmd =
        script() + " up " + name + " " + std::to_string(count) + " --owner " + std::to_string(::getpid()) + " >&2";
    if (std::system(cmd.c_str()) != 0) {
      why_not = "could not make the namespaces: " + cmd;
      return nullptr;
    }
    return std::unique_ptr<Bed>(new Bed(std::move(name), count));
  }

  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;
  ~Bed() {
    const std::string cmd = script() + " down " + name_ + " >&2";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }

  const std::string& name() const { return name_; }
  int count() const { return count_; }
  std::string host(int i) const { return name_ + "-h" + std::to_string(i); }
  static std::string address(int i) { return kelm::test::host_address(i); }
  static std::array<std::uint8_t, 4> ipv4(int i) { return kelm::test::ip(address(i)); }

  // Pulls host i's cable out of the switch (false) or plugs it back (true).
  bool link(int i, bool up) const {
    const std::string cmd = script() + " link " + name_ + " " + std::to_string(i) + (up ? " up" : " down") + " >&2";
    return std::system(cmd.c_str()) == 0;
  }

  // Runs f on a thread inside host i's network namespace and waits for it.
  template <class F>
  auto in_host(int i, F f) -> decltype(f()) {
    std::optional<decltype(f())> result;
    bool entered = false;
    std::thread t([&] {
      const std::string path = "/run/netns/" + host(i);
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) result.emplace(f());
    });
    t.join();
    if (!entered) std::abort();  // a bed that cannot be entered is a broken test set-up
    return std::move(*result);
  }

  // Starts a program in host i with that host's directories.
  std::optional<Process> spawn_in(int i, const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {script(), "exec", name_, std::to_string(i), "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return spawn(full);
  }

 private:
  Bed(std::string name, int count) : name_(std::move(name)), count_(count) {}
  std::string name_;
  int count_;
};

}  // namespace kelm::testing::netns
