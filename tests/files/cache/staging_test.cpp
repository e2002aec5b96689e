/*
 * Tests Staging, the on-disk area a received paste is built in. create validates a manifest,
 * checks free space and makes a "<uuid>.partial" directory holding the manifest's directories;
 * create_file opens each file once inside them; finish renames the area to ".ready". An unfinished
 * area is removed when dropped, a finished one stays until abandon, and a hook set with
 * observe_removals reports each removal. The detail functions take an injected free-space reader
 * so the space limit can be tested to the byte.
 */
#include <sys/stat.h>
#include <unistd.h>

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
using kelm::error::KelmError;
using kelm::files::cache::Staging;
using kelm::files::manifest::Kind;
using kelm::files::manifest::Manifest;
namespace cache = kelm::files::cache;

// The manifest lists a/b/c before a/b, so create must order directories by depth rather than
// follow the list.
Manifest tree() {
  Manifest m;
  m.transfer_id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  m.event_id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  m.source_device = "bm_" + std::string(64, 'c');
  // Deeper directories listed before their parents.
  m.top_level = {"a", "d"};
  m.entries = {{"a", Kind::Directory, 0, std::nullopt},
               {"a/b/c", Kind::Directory, 0, std::nullopt},
               {"a/b", Kind::Directory, 0, std::nullopt},
               {"a/b/c/f", Kind::File, 7, std::nullopt},
               {"d", Kind::Directory, 0, std::nullopt}};
  m.file_count = 1;
  m.total_bytes = 7;
  return m;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A free-space reader that reports n bytes for any path.
cache::detail::AvailableFn exactly(std::uint64_t n) {
  return [n](const fs::path&) -> kelm::error::Result<std::uint64_t> { return n; };
}

TEST(Staging, CreatesPartialAreaWithParentsFirst) {
  kelm::test::TempDir dir;
  const fs::path cache_dir = dir / "data/paste-cache";
  auto area = Staging::create(cache_dir, tree());
  ASSERT_TRUE(area.ok());
  const fs::path p = area->path();
  EXPECT_EQ(p.parent_path(), cache_dir);
  EXPECT_EQ(p.extension(), ".partial");
  // 36 characters is the length of a dashed UUID.
  EXPECT_EQ(p.stem().string().size(), 36u);
  for (const char* d : {"a", "a/b", "a/b/c", "d"}) EXPECT_TRUE(fs::is_directory(p / d)) << d;
  EXPECT_FALSE(fs::exists(p / "a/b/c/f"));  // files are the receiver's
  EXPECT_EQ(area->top_level(), (std::vector<fs::path>{p / "a", p / "d"}));
  EXPECT_FALSE(area->finished());
}

TEST(Staging, FreeSpaceMustCoverTotalPlusMargin) {
  kelm::test::TempDir dir;
  // The requirement is inclusive: exactly total plus margin passes and one byte less fails.
  const std::uint64_t need = 7 + cache::kFreeSpaceMargin;
  auto ok = cache::detail::create_with(dir.path(), tree(), exactly(need));
  EXPECT_TRUE(ok.ok());
  auto short_by_one = cache::detail::create_with(dir / "other", tree(), exactly(need - 1));
  ASSERT_FALSE(short_by_one.ok());
  EXPECT_EQ(short_by_one.error(), KelmError::LocalFiles);
  // The cache directory is made before the space check, but a refused area leaves nothing inside
  // it.
  EXPECT_TRUE(fs::is_directory(dir / "other"));
  EXPECT_TRUE(names(dir / "other").empty());

  // A total near the top of 64 bits saturates instead of wrapping.
  Manifest huge = tree();
  // Entry 3 is the file a/b/c/f, sized to match the total; if total plus margin wrapped past 64
  // bits it would land below the margin and pass, so only a saturating sum refuses here.
  huge.entries[3].size = UINT64_MAX - 1;
  huge.total_bytes = UINT64_MAX - 1;
  auto refused = cache::detail::create_with(dir / "huge", huge, exactly(cache::kFreeSpaceMargin));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(names(dir / "huge").empty());
}

TEST(Staging, InvalidManifestCreatesNothing) {
  kelm::test::TempDir dir;
  Manifest bad = tree();
  bad.entries[1].relative_path = "a/../../escape";
  auto r = Staging::create(dir / "paste-cache", bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KelmError::UnsupportedMessage);
  // Validation runs before any disk change, so unlike the space refusal not even the cache
  // directory is made.
  EXPECT_FALSE(fs::exists(dir / "paste-cache"));
}

TEST(Staging, FinishRenamesToReadyAndMovesTopLevel) {
  kelm::test::TempDir dir;
  auto area = Staging::create(dir.path(), tree());
  ASSERT_TRUE(area.ok());
  auto file = area->create_file("a/b/c/f");
  ASSERT_TRUE(file.ok());
  // The value from create_file yields a descriptor that is written to directly.
  ASSERT_EQ(::write(file->get(), "content", 7), 7);
  // A file is created only once.
  EXPECT_FALSE(area->create_file("a/b/c/f").ok());
  const fs::path partial = area->path();
  // finish consumes the area and returns a new one; the moved-from area is not used again.
  auto done = Staging::finish(std::move(*area));
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->finished());
  EXPECT_EQ(done->path().extension(), ".ready");
  EXPECT_EQ(done->path().stem(), partial.stem());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(fs::file_size(done->path() / "a/b/c/f"), 7u);
  EXPECT_EQ(done->top_level(), (std::vector<fs::path>{done->path() / "a", done->path() / "d"}));
  const fs::path ready = done->path();
  { Staging gone = std::move(*done); }
  EXPECT_TRUE(fs::exists(ready / "a/b/c/f"));  // a finished area stays
}

TEST(Staging, DroppedAreaLeavesNothing) {
  kelm::test::TempDir dir;
  {
    auto area = Staging::create(dir.path(), tree());
    ASSERT_TRUE(area.ok());
    auto f = area->create_file("a/b/c/f");
    ASSERT_TRUE(f.ok());
    Staging moved = std::move(*area);  // the moved-from area removes nothing twice
  }
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(Staging, AbandonRemovesEvenAFinishedArea) {
  kelm::test::TempDir dir;
  for (const bool finish : {false, true}) {
    auto area = Staging::create(dir.path(), tree());
    ASSERT_TRUE(area.ok());
    ASSERT_TRUE(area->create_file("a/b/c/f").ok());
    // Both passes run so abandon is checked on a ".partial" and on a ".ready" directory.
    Staging held = finish ? Staging::finish(std::move(*area)).value() : std::move(*area);
    held.abandon();
    EXPECT_TRUE(names(dir.path()).empty()) << finish;
    held.abandon();  // nothing left to remove
  }
}

// What the removal meets on disk: a finished area is no longer called
// ".ready" once its removal starts, so a removal cut short leaves nothing that
// looks complete.
std::vector<fs::path> removed_paths;
void note_removal(const fs::path& p) { removed_paths.push_back(p); }

TEST(Staging, AnAbandonedFinishedAreaIsRenamedBeforeItIsRemoved) {
  kelm::test::TempDir dir;
  auto area = Staging::create(dir.path(), tree());
  ASSERT_TRUE(area.ok());
  Staging done = Staging::finish(std::move(*area)).value();
  const fs::path ready = done.path();
  removed_paths.clear();
  // The hook is process-wide, so it is cleared right after the call it observes.
  kelm::files::cache::detail::observe_removals(&note_removal);
  done.abandon();
  kelm::files::cache::detail::observe_removals(nullptr);
  // A single reported removal of a ".partial" path with the ready area's stem shows the rename
  // back happens before deletion.
  ASSERT_EQ(removed_paths.size(), 1u);
  EXPECT_EQ(removed_paths[0].extension(), ".partial");
  EXPECT_EQ(removed_paths[0].stem(), ready.stem());
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(Staging, NewFilesNeverFollowALinkPlantedInTheArea) {
  kelm::test::TempDir dir;
  auto area = Staging::create(dir / "cache", tree());
  ASSERT_TRUE(area.ok());
  const fs::path outside = dir / "outside";
  // The link sits where the manifest's file belongs; create_file must refuse it rather than create
  // the link's target.
  fs::create_symlink(outside, area->path() / "a/b/c/f");
  EXPECT_FALSE(area->create_file("a/b/c/f").ok());
  EXPECT_FALSE(fs::exists(outside));
  // Paths outside the manifest's directories are not reachable.
  EXPECT_FALSE(area->create_file("zz/f").ok());
}

TEST(AvailableBytes, ReadsTheVolume) {
  kelm::test::TempDir dir;
  auto n = cache::available_bytes(dir.path());
  ASSERT_TRUE(n.ok());
  EXPECT_GT(*n, 0u);
  EXPECT_EQ(cache::available_bytes(dir / "missing").error(), KelmError::LocalFiles);
  // A path with an embedded NUL byte cannot reach the system and is reported as LocalFiles.
  EXPECT_EQ(cache::available_bytes(std::string("/tmp\0x", 6)).error(), KelmError::LocalFiles);
}

}  // namespace
