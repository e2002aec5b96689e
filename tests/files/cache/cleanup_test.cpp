/*
 * Exercises the paste cache's cleanup of stale staging directories. Fixtures are built with
 * backdated modification times, one cleanup pass runs against a fixed clock, and the test then
 * checks which entries survive. Only directories named as a UUID with a lower-case ".ready" or
 * ".partial" ending, older than the limit and not covered by a keep entry, are removed.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/cache/staging.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = kelm::files::cache;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto kDay = std::chrono::seconds(86400);
const std::string kUuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Sets both the access and modification time to t by splitting nanoseconds since the epoch into
// seconds and remainder, e.g. 2500000001 ns gives 2 s and 500000001 ns; AT_SYMLINK_NOFOLLOW stamps
// a link itself rather than its target.
void set_mtime(const fs::path& p, Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

fs::path make_dir(const fs::path& p, Clock::time_point mtime) {
  fs::create_directories(p / "inner");
  std::ofstream(p / "inner/file") << "x";
  // The time is set last because creating inner changes p's modification time.
  set_mtime(p, mtime);
  return p;
}

TEST(Cleanup, MissingCacheIsSuccess) {
  kelm::test::TempDir dir;
  // A cache directory that does not exist means nothing to clean, not an error.
  EXPECT_TRUE(cache::cleanup(dir / "absent", {}, kDay).ok());
}

TEST(Cleanup, RemovesOnlyOldUnreferencedStagingDirectories) {
  kelm::test::TempDir dir;
  const auto now = Clock::now();
  const auto old = now - kDay - 1s;
  const fs::path c = dir.path();

  // Removed.
  const auto old_ready = make_dir(c / (kUuid + ".ready"), old);
  // Upper-case dashless and braced spellings also count as UUID names.
  const auto old_partial = make_dir(c / "0A1B2C3D4E5F4A6B8C7D8E9F0A1B2C3D.partial", old);
  const auto old_braced = make_dir(c / "{11111111-2222-4333-8444-555555555555}.ready", old);
  // Kept.
  const auto young = make_dir(c / "22222222-2222-4222-8222-222222222222.ready", now - kDay + 1s);
  // An age of exactly one day survives: only an age strictly beyond the limit is removed.
  const auto exactly_a_day = make_dir(c / "33333333-3333-4333-8333-333333333333.ready", now - kDay);
  const auto future = make_dir(c / "44444444-4444-4444-8444-444444444444.ready", now + 1h);
  const auto capital_ext = make_dir(c / "55555555-5555-4555-8555-555555555555.READY", old);
  const auto other_ext = make_dir(c / "66666666-6666-4666-8666-666666666666.done", old);
  const auto not_uuid = make_dir(c / "photos.ready", old);
  const auto on_pasteboard = make_dir(c / "77777777-7777-4777-8777-777777777777.ready", old);
  const auto parent_kept = make_dir(c / "88888888-8888-4888-8888-888888888888.ready", old);
  const fs::path regular = c / "99999999-9999-4999-8999-999999999999.ready";
  std::ofstream(regular) << "x";
  set_mtime(regular, old);
  const fs::path target = make_dir(dir / "elsewhere", old);
  const fs::path link = c / "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa.partial";
  fs::create_directory_symlink(target, link);
  set_mtime(link, old);

  // A directory is kept when a keep entry lies inside it or names it with a trailing slash; the
  // third entry names a directory whose last group is one digit short, which does not exist.
  const std::vector<std::string> keep = {(on_pasteboard / "inner/file").string(), parent_kept.string() + "/",
                                         (c / "77777777-7777-4777-8777-77777777777.ready/x").string()};
  ASSERT_TRUE(cache::detail::cleanup_at(c, keep, kDay, now).ok());

  for (const auto& p : {old_ready, old_partial, old_braced}) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p :
       {young, exactly_a_day, future, capital_ext, other_ext, not_uuid, on_pasteboard, parent_kept, regular, link})
    EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::exists(target / "inner/file"));
}

TEST(Cleanup, KeepComparesWholeComponents) {
  kelm::test::TempDir dir;
  const auto now = Clock::now();
  const auto old = make_dir(dir / (kUuid + ".ready"), now - 2 * kDay);
  // A kept path whose text merely begins with the directory's name.
  const std::vector<std::string> keep = {(dir / (kUuid + ".ready-x/file")).string()};
  // The directory is removed, so keep entries match whole path components rather than a text
  // prefix.
  ASSERT_TRUE(cache::detail::cleanup_at(dir.path(), keep, kDay, now).ok());
  EXPECT_FALSE(fs::exists(old));
}

}  // namespace
