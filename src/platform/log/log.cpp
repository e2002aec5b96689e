/*
 * Routes each log record to one process-wide sink under a single mutex; the default sink writes
 * the level, target, message and name=value fields as one line on standard error. Capture installs
 * itself as the sink when built and puts back the sink it replaced when destroyed, so nested
 * captures restore the right sink only when they end in reverse order of starting.
 */
#include "platform/log/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace kelm::platform::log {
namespace {

std::mutex g_mutex;

void to_stderr(const Record& r) {
  std::string line = r.level == Level::Info ? " INFO " : r.level == Level::Warning ? " WARN " : "ERROR ";
  line += r.target + ": " + r.message;
  for (auto& f : r.fields) line += " " + f.name + "=" + f.value;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

Sink& sink() {
  static Sink s = to_stderr;
  return s;
}

}  // namespace

void set_sink(Sink s) {
  std::lock_guard lock(g_mutex);
  sink() = std::move(s);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // The record is built before the lock is taken; the sink then runs under the lock, so a sink
  // must not call write or set_sink itself.
  Record r{level, std::string(target), std::string(message), std::vector<Field>(fields)};
  std::lock_guard lock(g_mutex);
  if (sink()) sink()(r);
}

struct Capture::State {
  mutable std::mutex m;
  std::vector<Record> records;
  Sink previous;
};

Capture::Capture() : s_(std::make_shared<State>()) {
  std::lock_guard lock(g_mutex);
  s_->previous = sink();
  // The lambda holds its own shared_ptr to the state, so a copy of this sink taken elsewhere still
  // has live storage after the Capture is gone.
  sink() = [s = s_](const Record& r) {
    std::lock_guard l(s->m);
    s->records.push_back(r);
  };
}

Capture::~Capture() {
  std::lock_guard lock(g_mutex);
  sink() = s_->previous;
}

std::vector<Record> Capture::records() const {
  std::lock_guard l(s_->m);
  return s_->records;
}

bool Capture::contains(std::string_view message) const {
  std::lock_guard l(s_->m);
  for (auto& r : s_->records)
    if (r.message == message) return true;
  return false;
}

}  // namespace kelm::platform::log
