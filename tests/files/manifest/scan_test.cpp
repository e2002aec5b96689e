/*
 * Exercises `scan`, which turns a list of absolute paths into a Selection. The Selection holds a
 * manifest whose entries are sorted by path bytes, an open descriptor for each copied file, the
 * canonical source path for each relative path, and the canonical ancestor folders of the items.
 * The tests cover ancestors shared between items, links in the parent path, and the error that
 * each kind of refusal maps to. They also cover cancellation, the entry limits, the open-file
 * limit with its log record, and descriptors being closed on the blocking pool when the last
 * holder of a selection lets go. Each test builds its own tree inside a fresh TempDir.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "files/manifest/selection.hpp"
#include "platform/async/executor.hpp"
#include "platform/log/log.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::error::KelmError;
using kelm::files::manifest::Kind;
using kelm::files::manifest::scan;
using kelm::platform::async::CancellationToken;

// A device id that scan accepts as source_device; FolderEntriesAreSortedByPathBytes also validates
// the manifest against it.
const std::string kDevice = "bm_" + std::string(64, 'b');
const std::string kEvent = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// Creates any missing parent folders first, so a test can write a deep path in one call. Binary
// mode makes the file's size equal the byte count of `content`.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Counts the components of a canonical absolute path, root included, then drops the item itself.
// For /tmp/x/a.txt the components are /, tmp, x and a.txt, so the result is 3.
std::size_t ancestor_count(const fs::path& canonical_item) {
  std::size_t n = 0;
  for (auto it = canonical_item.begin(); it != canonical_item.end(); ++it) ++n;
  return n - 1;  // root .. parent
}

// Fixes the event and device, so tests can compare the manifest against kEvent and kDevice.
auto run_scan(const std::vector<std::string>& paths, CancellationToken token = {}) {
  return scan(paths, kEvent, kDevice, token);
}

TEST(Scan, OneFileHoldsItsAncestors) {
  kelm::test::TempDir dir;
  write(dir / "a.txt", "hello");
  auto sel = run_scan({(dir / "a.txt").string()});
  ASSERT_TRUE(sel.ok());
  const auto& m = (*sel)->manifest;
  EXPECT_EQ(m.top_level, std::vector<std::string>{"a.txt"});
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].relative_path, "a.txt");
  EXPECT_EQ(m.entries[0].kind, Kind::File);
  EXPECT_EQ(m.entries[0].size, 5u);
  // Scanning records no digest, so sha256 stays empty in every entry.
  EXPECT_FALSE(m.entries[0].sha256.has_value());
  EXPECT_EQ(m.file_count, 1u);
  EXPECT_EQ(m.total_bytes, 5u);
  EXPECT_EQ(m.event_id, kEvent);
  EXPECT_EQ(m.source_device, kDevice);
  // transfer_id is generated by scan, so only its 36-character length can be checked.
  EXPECT_EQ(m.transfer_id.size(), 36u);
  const fs::path canon = fs::canonical(dir / "a.txt");
  EXPECT_EQ((*sel)->dirs.size(), ancestor_count(canon));  // "/", "/tmp", the test folder
  EXPECT_EQ((*sel)->paths.at("a.txt"), canon.string());
  // The handle reads the file as it was opened.
  char buf[5];
  // pread at offset 0 reads through the descriptor kept in `files` rather than reopening the path,
  // and it moves no shared file position.
  ASSERT_EQ(::pread((*sel)->files.at("a.txt").get(), buf, 5, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

// A byte prefix sorts before its extensions. Each folder therefore precedes its contents, and
// "f/a" precedes "f/a-b", which precedes "f/b".
TEST(Scan, FolderEntriesAreSortedByPathBytes) {
  kelm::test::TempDir dir;
  write(dir / "f/b", "bb");
  write(dir / "f/a", "a");
  write(dir / "f/c/d", "ddd");
  write(dir / "f/a-b", "");
  auto sel = run_scan({(dir / "f").string()});
  ASSERT_TRUE(sel.ok());
  const auto& m = (*sel)->manifest;
  std::vector<std::string> order;
  for (const auto& e : m.entries) order.push_back(e.relative_path);
  EXPECT_EQ(order, (std::vector<std::string>{"f", "f/a", "f/a-b", "f/b", "f/c", "f/c/d"}));
  EXPECT_EQ(m.entries[0].kind, Kind::Directory);
  EXPECT_EQ(m.entries[4].kind, Kind::Directory);
  // Four files, a, a-b, b and c/d, hold 1 + 0 + 2 + 3 = 6 bytes. Folders are entries but count
  // toward neither file_count nor total_bytes.
  EXPECT_EQ(m.file_count, 4u);
  EXPECT_EQ(m.total_bytes, 6u);
  // There is one handle per file, the empty file included.
  EXPECT_EQ((*sel)->files.size(), 4u);
  // The folder set holds the ancestors of f, then f itself and f/c.
  EXPECT_EQ((*sel)->dirs.size(), ancestor_count(fs::canonical(dir / "f")) + 2);
  // The manifest that scan builds must also pass the manifest's own validation for the same
  // device.
  EXPECT_TRUE(m.validate(kDevice).ok());
}

TEST(Scan, SeveralItemsShareTheirAncestorsOnce) {
  kelm::test::TempDir dir;
  write(dir / "x", "1");
  write(dir / "y", "22");
  auto sel = run_scan({(dir / "y").string(), (dir / "x").string()});
  ASSERT_TRUE(sel.ok());
  // top_level keeps the order in which the paths were given, not byte order.
  EXPECT_EQ((*sel)->manifest.top_level, (std::vector<std::string>{"y", "x"}));
  // Both items have one parent, so its ancestors are counted once, not twice.
  EXPECT_EQ((*sel)->dirs.size(), ancestor_count(fs::canonical(dir / "x")));
}

TEST(Scan, ParentReachedThroughALinkUsesTheCanonicalPath) {
  kelm::test::TempDir dir;
  write(dir / "real/a.txt", "x");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto sel = run_scan({(dir / "link/a.txt").string()});
  ASSERT_TRUE(sel.ok());
  // The link lies in the parent, not in the item. Scan resolves it and records the canonical path
  // of the real file.
  EXPECT_EQ((*sel)->paths.at("a.txt"), fs::canonical(dir / "real/a.txt").string());
}

// Local trouble, meaning links, pipes, missing paths or the root, is LocalFiles. Faults in the
// request itself, meaning no paths, duplicate top-level names or a name the path rule refuses, are
// UnsupportedMessage. A relative path is InvalidState, even after a valid one.
TEST(Scan, RefusesWithTheRightError) {
  kelm::test::TempDir dir;
  write(dir / "one/same", "1");
  write(dir / "two/same", "2");
  write(dir / "plain", "p");
  fs::create_symlink(dir / "plain", dir / "alias");
  write(dir / "haslink/ok", "");
  fs::create_symlink(dir / "plain", dir / "haslink/inner");
  write(dir / "haspipe/ok", "");
  // A named pipe inside an otherwise valid folder.
  ASSERT_EQ(::mkfifo((dir / "haspipe/pipe").c_str(), 0600), 0);
  // The colon breaks the path rule, so this file exists on disk but cannot be offered.
  write(dir / "bad:name", "");

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    KelmError error;
  };
  const std::vector<Case> cases = {
      {"no paths", {}, KelmError::UnsupportedMessage},
      {"same top-level name",
       {(dir / "one/same").string(), (dir / "two/same").string()},
       KelmError::UnsupportedMessage},
      {"path is a link", {(dir / "alias").string()}, KelmError::LocalFiles},
      {"folder holds a link", {(dir / "haslink").string()}, KelmError::LocalFiles},
      {"folder holds a pipe", {(dir / "haspipe").string()}, KelmError::LocalFiles},
      {"missing", {(dir / "nothing").string()}, KelmError::LocalFiles},
      {"root", {"/"}, KelmError::LocalFiles},
      {"name breaks the path rule", {(dir / "bad:name").string()}, KelmError::UnsupportedMessage},
      {"relative", {"plain"}, KelmError::InvalidState},
      {"relative after a good one", {(dir / "plain").string(), "plain"}, KelmError::InvalidState},
  };
  for (const auto& c : cases) {
    // The pipe must be refused without waiting for a writer.
    auto fut = std::async(std::launch::async, [&] { return run_scan(c.paths); });
    // Running each scan on its own thread with a 10-second bound turns a hang into a test failure
    // instead of a stuck run.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    auto r = fut.get();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(Scan, CancelledTokenIsInvalidState) {
  kelm::test::TempDir dir;
  write(dir / "a", "");
  CancellationToken token;
  token.cancel();
  // A token cancelled before scanning begins yields InvalidState, not a partial selection.
  auto r = run_scan({(dir / "a").string()}, token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KelmError::InvalidState);
}

TEST(Scan, UnlistableSubfolderFailsTheSelection) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  kelm::test::TempDir dir;
  write(dir / "f/locked/x", "");
  fs::permissions(dir / "f/locked", fs::perms::none);
  auto r = run_scan({(dir / "f").string()});
  // Permissions are restored before any assert can end the test, so TempDir can still remove the
  // locked folder.
  fs::permissions(dir / "f/locked", fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KelmError::LocalFiles);
}

TEST(Scan, EntryLimits) {
  // Too many copied paths is refused before anything is looked at.
  std::vector<std::string> many(100001, "/nonexistent/x");
  // None of these paths exists, so UnsupportedMessage, not LocalFiles, shows the count was refused
  // before any lookup.
  auto r = run_scan(many);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KelmError::UnsupportedMessage);

  // A folder of 100001 files passes the limit while its children are
  // pushed, before any of them is opened.
  kelm::test::TempDir dir;
  fs::create_directory(dir / "big");
  for (int i = 0; i < 100001; ++i) {
    // Each file is created empty and its descriptor is closed at once, so the test itself holds
    // none of the 100001.
    int fd = ::open((dir / "big" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  r = run_scan({(dir / "big").string()});
  ASSERT_FALSE(r.ok());
  // UnsupportedMessage rather than LocalFiles shows the folder was refused on its count before its
  // files were opened.
  EXPECT_EQ(r.error(), KelmError::UnsupportedMessage);
}

// Every copied file stays open until it is sent: a folder with more files
// than the process may open fails, and the log names the limit it met.
TEST(Scan, MoreFilesThanMayBeOpenFailsAndLogsTheLimit) {
  kelm::test::TempDir dir;
  fs::create_directory(dir / "many");
  for (int i = 0; i < 300; ++i) write(dir / "many" / std::to_string(i), "x");
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free descriptor, about as many as are open
  ASSERT_GE(highest, 0);
  ::close(highest);
  // The soft limit leaves about 100 free descriptors, fewer than the 300 the scan would keep open.
  // The hard limit is kept, so the old soft limit can be restored afterwards.
  const rlimit low{rlim_t(highest) + 100, was.rlim_max};
  kelm::platform::log::Capture capture;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = run_scan({(dir / "many").string()});
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KelmError::LocalFiles);
  std::vector<std::string> limits;
  for (const auto& rec : capture.records())
    if (rec.message == "Copied files exceed the open file limit") {
      EXPECT_EQ(rec.target, "brackenmoor_kelm::files::manifest");
      for (const auto& f : rec.fields)
        if (f.name == "limit") limits.push_back(f.value);
    }
  // Exactly one such record is expected, and its limit field is the soft limit that was in force
  // during the scan.
  EXPECT_EQ(limits, std::vector<std::string>{std::to_string(low.rlim_cur)});

  // Under the limit the same folder is a selection.
  EXPECT_TRUE(run_scan({(dir / "many").string()}).ok());
}

// The directory iterator holds a descriptor of its own while it counts, but every call includes
// it, so differences between calls stay exact.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The last holder may let a selection go on the io worker; its handles, one
// per copied file, are closed on the blocking pool instead.
TEST(Scan, ASelectionLetGoClosesItsHandlesOnThePool) {
  kelm::test::TempDir dir;
  fs::create_directory(dir / "many");
  for (int i = 0; i < 200; ++i) write(dir / "many" / std::to_string(i), "x");
  auto r = run_scan({(dir / "many").string()});
  ASSERT_TRUE(r.ok());
  // Counted while the selection still holds its 200 file handles.
  const std::size_t held = open_descriptors();

  // Every thread of the pool (four) busy: what is handed to it waits.
  constexpr int kPoolThreads = 4;
  // `busy` reaches zero only when all four pool tasks are running, and each task then blocks on
  // `go`. Any close handed to the pool must therefore wait in its queue.
  std::latch go(1), busy(kPoolThreads);
  for (int i = 0; i < kPoolThreads; ++i)
    boost::asio::post(kelm::platform::async::blocking_pool(), [&] {
      busy.count_down();
      go.wait();
    });
  // From here on, no pool thread is free to run anything else.
  busy.wait();
  // Assigning an error to the result drops its hold on the selection, which is the last one.
  r = KelmError::InvalidState;  // the last holder lets go
  EXPECT_EQ(open_descriptors(), held) << "closed on the thread that let go";
  // Releases the four blocked tasks, letting the queued closes run.
  go.count_down();
  // Polls for at most about 5 s, 500 tries of 10 ms, until at least 200 descriptors are gone.
  for (int i = 0; i < 500 && open_descriptors() > held - 200; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_descriptors(), held - 200);
}

}  // namespace
