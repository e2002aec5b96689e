#pragma once

// A private X server on a free display for one test, and the program's
// environment: its own HOME and XDG folders, and no session bus or
// accessibility daemon (they would be started and outlive the test).

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelm::testing::desktop {

// A child in a process group of its own; standard output and error come
// back on one pipe. Destroying it ends the group and reaps the child.
class Child {
 public:
  static std::optional<Child> spawn(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::setpgid(0, 0);
      ::signal(SIGPIPE, SIG_DFL);  // the test program may ignore it (see netns::spawn)
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(out[1]);
    return Child(pid, out[0]);
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)), status_(o.status_) {}
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  // Whatever the child has written so far.
  std::string output() {
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (out_ < 0 || ::poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }

 private:
  Child(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string text_;
};

// Output of a command line run through the shell of the test (fixed text only).
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The shown windows titled "Tandemquill" on `display`, by X id, without the
// tray icon, which has the same title and a class of its own.
inline std::vector<std::string> shown_main_windows(const std::string& display) {
  const std::string on = "DISPLAY=" + display + " ";
  std::istringstream found(output_of(on + "xdotool search --onlyvisible --name '^Tandemquill$' 2>/dev/null"));
  std::vector<std::string> mains;
  for (std::string w; found >> w;)
    if (output_of(on + "xprop -id " + w + " WM_CLASS 2>/dev/null").find("\"kelm-tray\"") == std::string::npos)
      mains.push_back(w);
  return mains;
}

class Xvfb {
 public:
  // The server picks a free display itself (-displayfd) and names it on its
  // standard output, so tests starting servers at once never share one and
  // stale lock files of killed servers are its own business.
  // With `window_manager`, openbox manages the display's windows (frames,
  // minimising, size limits), as on a desktop.
  static std::optional<Xvfb> start(bool window_manager = false) {
    auto p = Child::spawn(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"});
    if (!p) return std::nullopt;
    for (int i = 0; i < 400; ++i) {
      const std::string out = p->output();
      for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = out.substr(at, end - at);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
          Xvfb x(std::stoi(line), std::move(*p));
          if (window_manager && !x.start_window_manager()) return std::nullopt;
          return x;
        }
        at = end + 1;
      }
      if (p->wait(std::chrono::milliseconds(25))) break;  // the server could not start
    }
    std::fprintf(stderr, "Xvfb did not start: %s\n", p->output().c_str());
    return std::nullopt;
  }
  std::string display() const { return ":" + std::to_string(n_); }
  // Ends the server, as when the user's X session ends; true once it has.
  bool end() {
    if (wm_) wm_.reset();
    ::kill(p_->pid(), SIGTERM);
    return p_->wait(std::chrono::seconds(10)).has_value();
  }

 private:
  Xvfb(int n, Child p) : n_(n), p_(std::make_shared<Child>(std::move(p))) {}

  bool start_window_manager() {
    auto wm = Child::spawn({"/usr/bin/env", "DISPLAY=" + display(), "/usr/bin/openbox", "--sm-disable"});
    if (!wm) return false;
    wm_ = std::make_shared<Child>(std::move(*wm));
    // Ready once it has claimed the display's window manager check window.
    const std::string check = "DISPLAY=" + display() + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null";
    for (int i = 0; i < 200; ++i) {
      if (output_of(check).find("window id") != std::string::npos) return true;
      if (!wm_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "openbox did not start: %s\n", wm_->output().c_str());
    return false;
  }

  int n_;
  std::shared_ptr<Child> p_;
  std::shared_ptr<Child> wm_;  // ended before the server
};

// `env` arguments that give the program its own folders under `home`.
inline std::vector<std::string> program_env(const std::string& home, const std::string& display) {
  return {"/usr/bin/env",
          "HOME=" + home,
          "XDG_RUNTIME_DIR=" + home + "/run",
          "XDG_DATA_HOME=" + home + "/data",
          "XDG_CONFIG_HOME=" + home + "/config",
          "TMPDIR=" + home + "/tmp",
          "DISPLAY=" + display,
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
          "NO_AT_BRIDGE=1",
          "GDK_BACKEND=x11"};
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

}  // namespace kelm::testing::desktop
