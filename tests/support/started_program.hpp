#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

// What the programs the shell starts (the opener, curl) are given. A test
// case runs in a process of its own, started the way a user's session starts
// the program; it makes the program's own settings, has the shell start a
// stand-in, and the stand-in records what it got.
namespace kelm::test {

namespace started_detail {

inline constexpr const char* kDirVariable = "KELM_TEST_STARTED_PROGRAM_DIR";

// Set by the program for itself and its WebKit processes, never for others.
inline const std::vector<std::pair<std::string, std::string>>& program_settings() {
  static const std::vector<std::pair<std::string, std::string>> s = {
      {"MALLOC_ARENA_MAX", "2"}, {"JSC_useJIT", "0"}, {"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  return s;
}

// What the user's session set before starting the program: one of the
// program's own settings, with a value of the user's, and a launch's
// startup-notification token.
inline const std::vector<std::string>& user_session() {
  static const std::vector<std::string> s = {"MALLOC_ARENA_MAX=4", "DESKTOP_STARTUP_ID=this-launch"};
  return s;
}

inline bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

inline std::optional<std::string> value_of(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (named(e, name)) return e.substr(name.size() + 1);
  return std::nullopt;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::uint64_t status_mask(const std::string& status, std::string_view field) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
  return ~std::uint64_t{0};
}

}  // namespace started_detail

// What a started program was given.
struct ChildRecord {
  std::vector<std::string> environment;  // "NAME=value", sorted
  std::uint64_t ignored = 0;             // /proc status SigIgn
  std::uint64_t blocked = 0;             // /proc status SigBlk
  std::string input;                     // what its standard input is
};

// A stand-in for a program the shell starts: records its environment, its
// signal dispositions and mask and its standard input, then prints `output`
// and exits with 0.
inline void write_recording_stand_in(const std::filesystem::path& path, std::string_view output) {
  std::ofstream(path.string() + ".output", std::ios::binary) << output;
  std::ofstream(path) << "#!/bin/sh\n"
                         "r=\"$0.record\"\n"
                         // Builtins only: while the shell forks a command it
                         // blocks every signal for a moment.
                         "while IFS= read -r l; do printf '%s\\n' \"$l\"; done < /proc/$$/status > \"$r.status\"\n"
                         "cat /proc/$$/environ > \"$r.environ\"\n"
                         "readlink /proc/$$/fd/0 > \"$r.input\"\n"
                         ": > \"$r.done\"\n"
                         "cat \"$0.output\"\n";
  ::chmod(path.c_str(), 0755);
}

// The stand-in's record once complete; it may still be running, as the
// opener is not waited for.
inline std::optional<ChildRecord> read_record(const std::filesystem::path& stand_in) {
  namespace d = started_detail;
  const std::string r = stand_in.string() + ".record";
  for (int i = 0; i < 500 && !std::filesystem::exists(r + ".done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!std::filesystem::exists(r + ".done")) return std::nullopt;
  ChildRecord rec;
  rec.environment = d::split_nul(d::read_all(r + ".environ"));
  const std::string status = d::read_all(r + ".status");
  rec.ignored = d::status_mask(status, "SigIgn:");
  rec.blocked = d::status_mask(status, "SigBlk:");
  rec.input = d::read_all(r + ".input");
  while (!rec.input.empty() && rec.input.back() == '\n') rec.input.pop_back();
  return rec;
}

// Runs the test case `name` of this test program in a process of its own,
// started with this environment less the program's own settings, plus what
// the user's session has set, with default signal handling. Its output goes
// to ours; returns its exit status, or -1 when it had to be ended after a
// minute.
inline int run_as_started_program(const std::string& name, const std::filesystem::path& dir) {
  namespace d = started_detail;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool drop = d::named(entry, d::kDirVariable);
    for (const auto& [n, v] : d::program_settings()) drop = drop || d::named(entry, n);
    if (!drop) env.emplace_back(entry);
  }
  env.insert(env.end(), d::user_session().begin(), d::user_session().end());
  env.push_back(std::string(d::kDirVariable) + "=" + dir.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + name;
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  int st = 0;
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return -1;
}

// Runs the test case `name` as a started program and expects it to pass,
// having had the shell start the stand-in `stand_in` (a name in its
// directory).
inline void expect_passes_as_started_program(const std::string& name, const std::string& stand_in) {
  TempDir dir;
  EXPECT_EQ(run_as_started_program(name, dir.path()), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / (stand_in + ".record.done"))) << stand_in << " did not run";
}

// In the process `run_as_started_program` starts: its directory; nullopt
// elsewhere.
inline std::optional<std::filesystem::path> started_program_dir() {
  const char* dir = std::getenv(started_detail::kDirVariable);
  if (dir == nullptr) return std::nullopt;
  return std::filesystem::path(dir);
}

// What the program does to itself at start, before its threads: its own
// settings in its environment (a value the user set is kept) and SIGPIPE
// ignored.
inline void make_the_programs_settings() {
  for (const auto& [name, value] : started_detail::program_settings()) ::setenv(name.c_str(), value.c_str(), 0);
  ::signal(SIGPIPE, SIG_IGN);
}

// The stand-in got exactly what this process was started with (the kernel's
// copy of it), less the launch's startup-notification token: the user's
// value of a setting the program also makes, none of the program's other
// settings; every signal at its default and none blocked; standard input
// empty.
inline void expect_given_as_started(const ChildRecord& rec) {
  namespace d = started_detail;
  auto expected = d::split_nul(d::read_all("/proc/self/environ"));
  std::erase_if(expected, [](const std::string& e) {
    return d::named(e, "DESKTOP_STARTUP_ID") || d::named(e, "XDG_ACTIVATION_TOKEN");
  });
  EXPECT_EQ(rec.environment, expected);
  EXPECT_EQ(d::value_of(rec.environment, "MALLOC_ARENA_MAX"), "4");
  for (const char* name : {"JSC_useJIT", "GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "DESKTOP_STARTUP_ID"})
    EXPECT_EQ(d::value_of(rec.environment, name), std::nullopt) << name;
  EXPECT_EQ(rec.ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << "SIGPIPE is ignored";
  // glibc's posix_spawn leaves its own two signals (32 and 33, below
  // SIGRTMIN) ignored for every caller; only the C library uses them and
  // installs its handlers when it needs them.
  constexpr std::uint64_t kLibcOwn = (std::uint64_t{1} << 31) | (std::uint64_t{1} << 32);
  EXPECT_EQ(rec.ignored & ~kLibcOwn, 0u);
  EXPECT_EQ(rec.blocked, 0u);
  EXPECT_EQ(rec.input, "/dev/null");
}

}  // namespace kelm::test
