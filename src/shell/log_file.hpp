#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/log/log.hpp"
#include "platform/shellfw/shellfw.hpp"

// The program's log: one file a UTC day in the data directory's "logs"
// folder, at most seven of them, one line an event, written at once.
namespace kelm::shell::logfile {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "kelm.2026-12-14.log" for the UTC day of t.
std::string file_name(std::chrono::system_clock::time_point t);
// One line, line feed included.
std::string format_line(const platform::log::Record& record, std::chrono::system_clock::time_point t);
// Only the program's own events at info and above.
bool passes(const platform::log::Record& record);
// Deletes the oldest log files until six remain (creation time, else the
// date in the name). Problems go to standard error.
void remove_old_files(const std::filesystem::path& folder);

class DailyLog {
 public:
  // Removes old files and opens today's; the failure text names the step.
  static std::variant<std::shared_ptr<DailyLog>, std::string> open(std::filesystem::path folder, Clock clock);
  ~DailyLog();
  void write(const platform::log::Record& record);

 private:
  struct State;
  explicit DailyLog(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Opens the log and makes it the process-wide sink; once per process.
platform::shellfw::Status install(const std::filesystem::path& folder, Clock clock = {});

}  // namespace kelm::shell::logfile
