/*
 * Starts child programs with posix_spawn under one fixed setup. File actions set standard input,
 * output and error and close every descriptor from 3 up, and attributes reset signal dispositions
 * and the mask. spawn builds both for each call. run_captured reads the child's output through a
 * pipe up to a cap, then reaps it. start_detached hands reaping to a detached thread, so the
 * caller returns at once.
 */
#include "platform/system/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/system/start_environment.hpp"

namespace kelm::platform::system {
namespace {

// Owns a file-actions object for one spawn call, so destroy runs on every return path.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&a_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

// Every signal at its default disposition and none blocked: the program
// ignores SIGPIPE, and the thread that starts a child may block signals.
class DefaultSignals {
 public:
  DefaultSignals() {
    posix_spawnattr_init(&a_);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&a_, &all);
    posix_spawnattr_setsigmask(&a_, &none);
    posix_spawnattr_setflags(&a_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~DefaultSignals() { posix_spawnattr_destroy(&a_); }
  const posix_spawnattr_t* get() const { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// The entries point into program and args, so both must outlive the spawn call. The program path
// doubles as argv[0], and a null entry ends the list.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int out_fd,
                           bool quiet_stderr) {
  FileActions fa;
  // Descriptor 0 always reads /dev/null. Output is duplicated onto 1 only when a descriptor is
  // given; otherwise the child keeps ours.
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(fa.get(), out_fd, 1);
  if (quiet_stderr) posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  // Our descriptors are close-on-exec already; this also covers one opened
  // by a library that forgot to.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  DefaultSignals signals;
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  // posix_spawn takes the path as given, with no PATH search. A nonzero result means no child
  // exists to reap.
  if (posix_spawn(&pid, program.c_str(), fa.get(), signals.get(), argv.data(), start_environment()) != 0)
    return std::nullopt;
  return pid;
}

int wait_for(pid_t pid) {
  int st = 0;
  // Retries only after EINTR. Any other error leaves st at 0.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

}  // namespace

std::optional<Finished> run_captured(const std::string& program, const std::vector<std::string>& args,
                                     std::size_t cap) {
  int p[2];
  // Both ends are close-on-exec. The child's dup2 onto 1 makes the only copy that survives exec,
  // so the child holds no stray pipe end.
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  // The write end is closed right after spawning, so read returns 0 once the child's copy closes.
  auto pid = spawn(program, args, p[1], true);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    return std::nullopt;
  }
  Finished f;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(p[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // room never underflows, because output never exceeds cap. With cap 5000 and two 4096-byte
    // reads, the second read keeps 904 bytes, sets truncated and kills the child.
    std::size_t room = cap - f.output.size();
    if (static_cast<std::size_t>(n) > room) {
      f.output.append(chunk, room);
      f.truncated = true;
      ::kill(*pid, SIGKILL);
      break;
    }
    f.output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int st = wait_for(*pid);
  f.exited = WIFEXITED(st);
  // A child ended by a signal, including the SIGKILL above, reports exited false and status 0.
  f.status = f.exited ? WEXITSTATUS(st) : 0;
  return f;
}

bool start_detached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, -1, false);
  if (!pid) return false;
  // The thread holds only the pid and blocks in waitpid until the child ends.
  std::thread([p = *pid] { wait_for(p); }).detach();
  return true;
}

}  // namespace kelm::platform::system
