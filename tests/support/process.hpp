/*
 * Starts a child program with pipes on its standard input and output, then lets a test write lines
 * to it, read its replies under a time limit and collect its exit status. The constructor spawns
 * the child. send and ask write to it. read_line keeps partial output buffered across calls. wait
 * reaps the child once and records the status, which the destructor checks before it kills
 * anything.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kelm::test {

// A child program spoken to in lines over its standard input and output.
class LineProcess {
 public:
  explicit LineProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // If a pipe cannot be made, the object stays unstarted: pid_ and both descriptors keep -1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // args[0] is used as a path, since posix_spawn does not search PATH; on failure the object
    // reads as unstarted, though the pipe ends below are still kept.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends, so a read on from_ sees end of output once the child
    // exits and its copy closes.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LineProcess() {
    close_input();
    if (from_ >= 0) close(from_);
    // Only a child not yet reaped by wait is killed and reaped here, so none is left behind as a
    // zombie.
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    std::string l = line + "\n";
    std::size_t done = 0;
    while (done < l.size()) {
      ssize_t n = write(to_, l.data() + done, l.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void close_input() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }

  // The next line, or nullopt at end of output or after the time limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupted poll loops back; the remaining time is then recomputed and
      // ends the read once it reaches zero.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string ask(const std::string& line) {
    send(line);
    return read_line().value_or("<no answer>");
  }

  // The exit status, waiting up to the limit; nullopt if it is still running.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // A death by signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      usleep(5000);
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

}  // namespace kelm::test
