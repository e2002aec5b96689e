/*
 * Tests for the shell's log file: the exact bytes format_line writes for a record at a given time,
 * how each field kind is rendered, which targets pass the filter, and DailyLog, which opens a
 * folder of daily files, prunes old ones and switches file when the clock crosses midnight. The
 * helper at builds fixed UTC time points so every expected line can be written out in full. The
 * LogFolder fixture seeds a temporary folder with dated files, and each test then lists or reads
 * the folder to check what was kept, removed or appended.
 */
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "shell/log_file.hpp"
#include "support/temp_dir.hpp"

namespace kelm::shell::logfile {
namespace {

using platform::log::Level;
using platform::log::Record;
using std::chrono::system_clock;

// timegm reads the fields as UTC, so results do not depend on the machine's time zone; tm_year
// counts from 1900 and tm_mon from 0, hence the offsets.
system_clock::time_point at(int y, int mo, int d, int h, int mi, int s, int us) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(us);
}

// A file that cannot be opened reads as an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogLine, IsWrittenByteForByte) {
  auto t = at(2026, 12, 14, 17, 10, 20, 123456);
  struct Case {
    Record record;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{Level::Warning,
        "brackenmoor_kelm::shell",
        "Address connection could not start",
        {{"category", platform::log::Display{"The connection was interrupted."}}}},
       "2026-12-14T17:10:20.123456Z  WARN brackenmoor_kelm::shell: Address connection could not start "
       "category=The connection was interrupted.\n"},
      {{Level::Info, "brackenmoor_kelm::shell", "Tandemquill window initialized", {}},
       "2026-12-14T17:10:20.123456Z  INFO brackenmoor_kelm::shell: Tandemquill window initialized\n"},
      {{Level::Error, "brackenmoor_kelm::application", "x", {{"interface_count", std::size_t{3}}, {"enabled", false}}},
       "2026-12-14T17:10:20.123456Z ERROR brackenmoor_kelm::application: x interface_count=3 enabled=false\n"},
      {{Level::Info, "brackenmoor_kelm::discovery", "named", {{"device_name", "Pat's \"Mac\"\tnew"}}},
       "2026-12-14T17:10:20.123456Z  INFO brackenmoor_kelm::discovery: named device_name=\"Pat's \\\"Mac\\\"\\tnew\"\n"},
      {{Level::Info, "brackenmoor_kelm::shell", "bell\x07 esc\x1b del\x7f c1\xc2\x85 tab\tline\nend", {}},
       "2026-12-14T17:10:20.123456Z  INFO brackenmoor_kelm::shell: bell\\x07 esc\\x1b del\\x7f c1\\u{85} "
       "tab\tline\nend\n"},
  };
  for (auto& c : cases) EXPECT_EQ(format_line(c.record, t), c.line);
  // The file name carries the day of the same time point.
  EXPECT_EQ(file_name(t), "kelm.2026-12-14.log");
}

TEST(LogLine, EachFieldIsWrittenByTheKindItWasMadeWith) {
  using platform::log::Display;
  using platform::log::Field;
  struct Case {
    Field field;
    std::string written;
  };
  // Integers, the largest 64-bit unsigned value included, and booleans are written bare; every
  // string kind, even an empty one, is quoted.
  const std::vector<Case> cases = {
      // Text that looks like a number or a boolean is still text.
      {{"name", "42"}, "name=\"42\""},
      {{"name", std::string("true")}, "name=\"true\""},
      {{"name", std::string_view("-7")}, "name=\"-7\""},
      {{"name", ""}, "name=\"\""},
      {{"count", 42}, "count=42"},
      {{"count", -7}, "count=-7"},
      {{"count", std::size_t{0}}, "count=0"},
      {{"count", std::uint64_t{18446744073709551615ull}}, "count=18446744073709551615"},
      {{"active", true}, "active=true"},
      {{"active", false}, "active=false"},
      // Display text is written as it reads: no quotes, quotes inside kept.
      {{"category", Display{"This device's identity could not be verified."}},
       "category=This device's identity could not be verified."},
      {{"os_error", Display{"Some(101)"}}, "os_error=Some(101)"},
      {{"category", Display{"say \"hi\"\x1b"}}, "category=say \"hi\"\\x1b"},
      {{"category", Display{"42"}}, "category=42"},
  };
  auto t = at(2026, 12, 14, 17, 10, 20, 123456);
  for (const auto& c : cases) {
    // Each field sits in an otherwise fixed record, so only the field's rendering can differ from
    // the expected line.
    std::string line = format_line({Level::Info, "brackenmoor_kelm::shell", "m", {c.field}}, t);
    EXPECT_EQ(line, "2026-12-14T17:10:20.123456Z  INFO brackenmoor_kelm::shell: m " + c.written + "\n")
        << c.field.name << "=" << c.field.value;
  }
}

// Only the program's own target and its sub-targets pass; a target from elsewhere is dropped even
// at Error.
TEST(LogLine, OnlyTheProgramsOwnTargetsPass) {
  EXPECT_TRUE(passes({Level::Info, "brackenmoor_kelm::shell", "m", {}}));
  EXPECT_TRUE(passes({Level::Info, "brackenmoor_kelm", "m", {}}));
  EXPECT_FALSE(passes({Level::Error, "webkit", "m", {}}));
  EXPECT_FALSE(passes({Level::Error, "tokio::runtime", "m", {}}));
}

struct LogFolder : ::testing::Test {
  kelm::test::TempDir dir;
  std::filesystem::path folder = dir / "logs";
  // Each seeded file holds "old", so appended text can be told apart from a freshly created file.
  void make(const std::vector<std::string>& names) {
    std::filesystem::create_directories(folder);
    for (auto& n : names) {
      std::ofstream(folder / n) << "old\n";
      // Distinct creation times where the file system keeps them.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Sorting puts dated names in day order, oldest first.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> week() {
    std::vector<std::string> v;
    // Seven consecutive daily names, days 1 to 7; the fixed "0" before the day works only because
    // d stays below 10.
    for (int d = 1; d <= 7; ++d) v.push_back("kelm.2026-12-0" + std::to_string(d) + ".log");
    return v;
  }
};

// Pruning leaves six existing files, days 2 to 7, before the new day's file is created, so 6 + 1 =
// 7 remain.
TEST_F(LogFolder, SevenFilesAtMostWhenANewDayStarts) {
  make(week());
  auto log = DailyLog::open(folder, [] { return at(2026, 12, 8, 9, 0, 0, 0); });
  // Index 0 holds the opened log and index 1 the error text, which is streamed on failure.
  ASSERT_EQ(log.index(), 0u) << std::get<1>(log);
  auto n = names();
  EXPECT_EQ(n.size(), 7u);
  EXPECT_EQ(n.front(), "kelm.2026-12-02.log");
  EXPECT_EQ(n.back(), "kelm.2026-12-08.log");
}

TEST_F(LogFolder, TodaysExistingFileIsAppendedToAndSixRemain) {
  make(week());
  // Here today's file is among the six that pruning keeps, so opening appends to it and the total
  // stays at six rather than seven.
  auto log = DailyLog::open(folder, [] { return at(2026, 12, 7, 9, 0, 0, 0); });
  ASSERT_EQ(log.index(), 0u);
  std::get<0>(log)->write({Level::Info, "brackenmoor_kelm::shell", "again", {}});
  EXPECT_EQ(names().size(), 6u);
  EXPECT_EQ(read(folder / "kelm.2026-12-07.log"),
            "old\n2026-12-07T09:00:00.000000Z  INFO brackenmoor_kelm::shell: again\n");
}

// Only regular files with dated log names count toward the limit; other names and a folder named
// like a log are left alone, while the oldest dated file is still removed.
TEST_F(LogFolder, OtherFilesAndFoldersNeitherCountNorGo) {
  auto files = week();
  files.insert(files.begin(), {"notes.txt", "kelm.txt", "other.log"});
  make(files);
  std::filesystem::create_directories(folder / "kelm.sub.log");
  auto log = DailyLog::open(folder, [] { return at(2026, 12, 8, 0, 0, 0, 0); });
  ASSERT_EQ(log.index(), 0u);
  auto n = names();
  for (auto keep : {"notes.txt", "kelm.txt", "other.log", "kelm.sub.log"})
    EXPECT_NE(std::find(n.begin(), n.end(), keep), n.end()) << keep;
  EXPECT_EQ(std::find(n.begin(), n.end(), "kelm.2026-12-01.log"), n.end());
}

TEST_F(LogFolder, LinesAfterMidnightGoToTheNextDaysFile) {
  // A shared atomic offset lets the test move the clock forward while writer threads are reading
  // it.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto base = at(2026, 12, 14, 23, 59, 0, 0);
  auto clock = [now, base] { return base + std::chrono::seconds(now->load()); };
  auto opened = DailyLog::open(folder, clock);  // the folder is made on the retry
  ASSERT_EQ(opened.index(), 0u);
  auto log = std::get<0>(opened);
  log->write({Level::Info, "brackenmoor_kelm::shell", "before", {}});
  // Filtered by target, so it appears in neither file.
  log->write({Level::Info, "other::crate", "filtered", {}});
  // 23:59:00 plus 61 seconds is 00:00:01 on the next day.
  now->store(61);
  // Several threads cross midnight together: one switch, whole lines.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&log, i] {
      for (int j = 0; j < 50; ++j)
        log->write({Level::Info, "brackenmoor_kelm::shell", "after " + std::to_string(i), {}});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read(folder / "kelm.2026-12-14.log"),
            "2026-12-14T23:59:00.000000Z  INFO brackenmoor_kelm::shell: before\n");
  std::string next = read(folder / "kelm.2026-12-15.log");
  std::size_t lines = 0;
  for (std::size_t pos = 0; (pos = next.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  // 8 threads times 50 writes is 400 whole lines, all in the next day's file and none in the first
  // one.
  EXPECT_EQ(lines, 400u);
  // rfind with position 0 returning 0 is a starts-with check on the file's first line.
  EXPECT_EQ(next.rfind("2026-12-15T00:00:01.000000Z  INFO brackenmoor_kelm::shell: after ", 0), 0u);
}

TEST_F(LogFolder, FailsWhenTheFolderCannotBeMade) {
  std::ofstream(dir / "file") << "x";
  // A regular file on the path makes the log folder impossible to create; the error text must name
  // the log folder.
  auto log = DailyLog::open(dir / "file" / "logs", {});
  ASSERT_EQ(log.index(), 1u);
  EXPECT_NE(std::get<1>(log).find("log folder"), std::string::npos);
}

}  // namespace
}  // namespace kelm::shell::logfile
