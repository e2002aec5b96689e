/*
 * Writes the program's own log records to one file per UTC day in a folder, pruning older files
 * down to six. DailyLog::open prunes and opens today's file for append; install does that once and
 * routes the log sink to write. write filters by target and formats the line; the first record on
 * or after midnight lets one thread win a compare-exchange on switch_at, take the exclusive lock,
 * prune, open the new day's file and move file_until on. Writers append under the shared lock, and
 * a line stamped past file_until waits for that switch.
 */
#include "shell/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace kelm::shell::logfile {
namespace {

using std::chrono::system_clock;
constexpr std::string_view kOwnTarget = "brackenmoor_kelm";

std::int64_t seconds_of(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Floor division sends pre-epoch times to the following day too: s = 90000 gives day 1 and 172800;
// s = -1 gives day -1 and 0.
std::int64_t next_midnight(system_clock::time_point t) {
  std::int64_t s = seconds_of(t);
  std::int64_t day = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  return (day + 1) * 86400;
}

std::tm utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// Control characters a terminal would act on become visible escapes; line
// feeds and tabs stay.
void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x07 || c == 0x08 || c == 0x0c || c == 0x1b || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// A plain text value: quoted, with quotes, backslashes and control
// characters escaped.
void append_quoted(std::string& out, std::string_view text) {
  std::string inner;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': inner += "\\\""; break;
      case '\\': inner += "\\\\"; break;
      case '\n': inner += "\\n"; break;
      case '\r': inner += "\\r"; break;
      case '\t': inner += "\\t"; break;
      case 0: inner += "\\0"; break;
      default:
        if (c < 0x20 && c != 0x07 && c != 0x08 && c != 0x0c && c != 0x1b) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          inner += buf;
        } else {
          inner += ch;
        }
    }
  }
  out += '"';
  // The inner text passes through append_escaped too, so DEL and C1 controls in quoted values are
  // escaped; the backslashes added above contain no byte it changes.
  append_escaped(out, inner);
  out += '"';
}

struct LogFile {
  std::string name;
  std::filesystem::path path;
  std::optional<std::int64_t> birth;  // creation time, when the file system keeps it
};

std::optional<std::int64_t> date_in_name(const std::string& name) {
  // kelm.YYYY-MM-DD.log
  if (name.size() != 19 || name.rfind("kelm.", 0) != 0 || name.substr(15) != ".log") return std::nullopt;
  std::tm tm{};
  std::string date = name.substr(5, 10);
  if (!strptime(date.c_str(), "%Y-%m-%d", &tm)) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

int open_append(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

std::string file_name(system_clock::time_point t) {
  std::tm tm = utc(static_cast<std::time_t>(seconds_of(t)));
  char buf[64];
  std::snprintf(buf, sizeof buf, "kelm.%04d-%02d-%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// A record passes when its target starts with kOwnTarget, so longer targets with that start pass
// as well.
bool passes(const platform::log::Record& r) { return r.target.compare(0, kOwnTarget.size(), kOwnTarget) == 0; }

std::string format_line(const platform::log::Record& r, system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Floor division keeps frac within 0 to 999999 before the epoch: -1 µs gives secs -1 and frac
  // 999999.
  std::int64_t secs = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
  std::int64_t frac = us - secs * 1000000;
  std::tm tm = utc(static_cast<std::time_t>(secs));
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  std::string line = stamp;
  using L = platform::log::Level;
  line += r.level == L::Error ? " ERROR " : r.level == L::Warning ? "  WARN " : "  INFO ";
  line += r.target;
  line += ": ";
  append_escaped(line, r.message);
  for (auto& f : r.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    if (f.kind == platform::log::Field::Kind::Text)
      append_quoted(line, f.value);
    else
      append_escaped(line, f.value);
  }
  line += '\n';
  return line;
}

void remove_old_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<LogFile> files;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    std::fprintf(stderr, "log: cannot list %s: %s\n", folder.c_str(), ec.message().c_str());
    return;
  }
  for (auto& entry : it) {
    std::error_code e2;
    if (!entry.is_regular_file(e2)) continue;
    std::string name = entry.path().filename().string();
    // Only names starting with kelm and ending with log, at least seven characters, are counted or
    // removed.
    if (name.rfind("kelm", 0) != 0 || name.size() < 7 || name.compare(name.size() - 3, 3, "log") != 0) continue;
    LogFile f{name, entry.path(), std::nullopt};
    struct statx sx {};
    if (::statx(AT_FDCWD, entry.path().c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
      f.birth = sx.stx_btime.tv_sec * 1000000000ll + sx.stx_btime.tv_nsec;
    files.push_back(std::move(f));
  }
  if (files.size() < 7) return;
  // Sort keys: creation time in nanoseconds, or the name's date; a file with
  // neither is left alone.
  std::vector<std::pair<std::int64_t, LogFile*>> keyed;
  for (auto& f : files) {
    if (f.birth)
      keyed.push_back({*f.birth, &f});
    else if (auto d = date_in_name(f.name))
      keyed.push_back({*d * 1000000000ll, &f});
  }
  // Oldest key first, equal keys kept in listing order. Deletion stops when six files remain,
  // counting unkeyed ones that are never deleted: nine files with one unkeyed lose the three
  // oldest keyed. A failed removal is reported and the next is tried.
  std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::size_t count = files.size();
  for (auto& [key, f] : keyed) {
    if (count <= 6) break;
    std::error_code e3;
    if (std::filesystem::remove(f->path, e3)) {
      --count;
    } else {
      std::fprintf(stderr, "log: cannot delete %s: %s\n", f->path.c_str(), e3.message().c_str());
    }
  }
}

struct DailyLog::State {
  std::filesystem::path folder;
  Clock clock;
  std::shared_mutex lock;
  int fd = -1;
  // switch_at is the second from which the next record starts a switch; the compare-exchange in
  // write lets one thread claim each due value.
  std::atomic<std::int64_t> switch_at{0};
  // The end of the current file's day, moved on once a switch is done; a
  // line of a later time waits for that, so it never lands in the old file.
  std::atomic<std::int64_t> file_until{0};
};

DailyLog::DailyLog(std::unique_ptr<State> s) : s_(std::move(s)) {}
DailyLog::~DailyLog() {
  if (s_ && s_->fd >= 0) ::close(s_->fd);
}

std::variant<std::shared_ptr<DailyLog>, std::string> DailyLog::open(std::filesystem::path folder, Clock clock) {
  if (!clock) clock = [] { return system_clock::now(); };
  auto now = clock();
  remove_old_files(folder);
  auto path = folder / file_name(now);
  int fd = open_append(path);
  // A first failed open is treated as a missing folder: the folder is created and the open tried
  // once more, with errno reported if that fails.
  if (fd < 0) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return "could not create the log folder " + folder.string() + ": " + ec.message();
    fd = open_append(path);
    if (fd < 0) return "could not create the log file " + path.string() + ": " + std::strerror(errno);
  }
  auto s = std::make_unique<State>();
  s->folder = std::move(folder);
  s->clock = std::move(clock);
  s->fd = fd;
  s->switch_at = next_midnight(now);
  s->file_until = next_midnight(now);
  return std::shared_ptr<DailyLog>(new DailyLog(std::move(s)));
}

void DailyLog::write(const platform::log::Record& r) {
  if (!passes(r)) return;
  auto now = s_->clock();
  std::string line = format_line(r, now);
  std::int64_t due = s_->switch_at.load();
  // A thread that loses the compare-exchange, or finds the time not yet due, skips the switch and
  // goes straight to the write loop.
  if (seconds_of(now) >= due && s_->switch_at.compare_exchange_strong(due, next_midnight(now))) {
    std::unique_lock l(s_->lock);
    remove_old_files(s_->folder);
    auto path = s_->folder / file_name(now);
    int fd = open_append(path);
    if (fd < 0) {
      std::error_code ec;
      std::filesystem::create_directories(s_->folder, ec);
      fd = open_append(path);
    }
    // If the new file cannot be opened, the old descriptor stays, so the new day's lines go on
    // into the previous file.
    if (fd >= 0) {
      ::close(s_->fd);
      s_->fd = fd;
    } else {
      std::fprintf(stderr, "log: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    }
    // file_until moves on even after a failed open, which releases the writers waiting below.
    s_->file_until = next_midnight(now);
  }
  // The shared lock excludes the switch, so no write meets a descriptor being replaced; a line
  // stamped at or past file_until drops the lock, yields and retries until the switching thread
  // moves file_until on.
  for (;;) {
    std::shared_lock l(s_->lock);
    if (seconds_of(now) < s_->file_until.load()) {
      if (::write(s_->fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::fprintf(stderr, "log: a line could not be written: %s\n", std::strerror(errno));
      return;
    }
    l.unlock();
    std::this_thread::yield();
  }
}

platform::shellfw::Status install(const std::filesystem::path& folder, Clock clock) {
  static std::atomic<bool> installed{false};
  // Checked before opening and again by exchange after, so of two concurrent installs only one
  // sets the sink and the other gets the failure.
  if (installed.load()) return platform::shellfw::Failure{"Tandemquill could not initialize its local log."};
  auto opened = DailyLog::open(folder, std::move(clock));
  if (opened.index() == 1) return platform::shellfw::Failure{std::get<1>(opened)};
  if (installed.exchange(true)) return platform::shellfw::Failure{"Tandemquill could not initialize its local log."};
  auto log = std::get<0>(std::move(opened));
  // The sink owns a shared_ptr, keeping the DailyLog and its descriptor alive while the sink is
  // set.
  platform::log::set_sink([log](const platform::log::Record& r) { log->write(r); });
  return std::nullopt;
}

}  // namespace kelm::shell::logfile
