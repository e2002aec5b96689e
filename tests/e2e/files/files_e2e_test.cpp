// Copied files and folders travel between headless devices on namespace
// hosts: byte-identical under a ".ready" staging folder, on the receiver's
// pasteboard, and never half there when the sender dies or copies anew.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/road.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelm::testing;
using namespace kelm::testing::road;

constexpr const char* kReady = "Ready to paste";
constexpr const char* kFailure = "Couldn't prepare the copied files for pasting. Copy them again to try again.";
constexpr std::uintmax_t kMiB = 1024 * 1024;

// Bytes that differ from file to file and from block to block, so a block
// written at the wrong offset or taken from another file shows.
void write_file(const fs::path& path, std::uintmax_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(kMiB / 8);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::uintmax_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, kMiB));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= static_cast<std::uintmax_t>(n);
  }
}

// Whether two files hold the same bytes, read block by block.
bool same_bytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream ia(a, std::ios::binary), ib(b, std::ios::binary);
  std::vector<char> ba(kMiB), bb(kMiB);
  for (;;) {
    ia.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    ib.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (ia.gcount() != ib.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(ia.gcount())) != 0) return false;
    if (ia.gcount() == 0 || !ia) return true;
  }
}

// Every entry under `root`, by relative path ("" for a file copied alone).
std::map<std::string, fs::file_type> tree(const fs::path& root) {
  std::map<std::string, fs::file_type> out;
  if (!fs::is_directory(root)) return {{"", fs::symlink_status(root).type()}};
  for (auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.symlink_status().type();
  return out;
}

// The same names, kinds and bytes; a mismatch names the first entry that differs.
::testing::AssertionResult same_tree(const fs::path& original, const fs::path& copy) {
  if (original.filename() != copy.filename())
    return ::testing::AssertionFailure() << copy << " is not named as " << original;
  auto a = tree(original);
  auto b = tree(copy);
  if (a != b) return ::testing::AssertionFailure() << copy << " does not hold the entries of " << original;
  for (auto& [rel, type] : a) {
    auto at = [&rel](const fs::path& root) { return rel.empty() ? root : root / rel; };
    if (type == fs::file_type::regular && !same_bytes(at(original), at(copy)))
      return ::testing::AssertionFailure() << "differs: " << at(copy);
  }
  return ::testing::AssertionSuccess();
}

// A host's staging cache, where its device puts what it receives.
fs::path cache_of(const Lan& lan, int host) {
  const char* state = std::getenv("KQ_STATE");
  return fs::path(state && *state ? state : "/tmp/kq-netns") / lan.bed->name() / ("h" + std::to_string(host)) /
         "data/com.brackenmoor.kelm/paste-cache";
}

std::vector<std::string> staging_folders(const fs::path& cache, const std::string& extension) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(cache, ec))
    if (e.path().extension() == extension) out.push_back(e.path().filename().string());
  return out;
}

json clipboard_files(HarnessDevice& d) { return d.ask(R"({"cmd":"clipboard"})")["clipboard"]["files"]; }

json copy_files(HarnessDevice& d, const std::vector<fs::path>& paths) {
  json list = json::array();
  for (auto& p : paths) list.push_back(p.string());
  return d.send({{"cmd", "copy_files"}, {"paths", list}});
}

// The receiver's pasteboard holds one staged path per copied item, all in
// one ".ready" folder of its cache, each a byte-identical copy.
::testing::AssertionResult received(HarnessDevice& d, const fs::path& cache, const std::vector<fs::path>& copied) {
  auto files = clipboard_files(d);
  if (!files.is_array() || files.size() != copied.size())
    return ::testing::AssertionFailure() << d.name << "'s pasteboard holds " << files.dump();
  for (std::size_t i = 0; i < copied.size(); ++i) {
    fs::path staged = files[i].get<std::string>();
    if (staged.parent_path().parent_path() != cache || staged.parent_path().extension() != ".ready")
      return ::testing::AssertionFailure() << staged << " is not in a \".ready\" folder of " << cache;
    if (auto same = same_tree(copied[i], staged); !same) return same;
  }
  return ::testing::AssertionSuccess();
}

// Polls until the device's file status starts with `prefix`.
bool status_starts(HarnessDevice& d, const std::string& prefix, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = d.snapshot()["file_status"];
    if (status.is_string() && status.get<std::string>().rfind(prefix, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool sharing_on(HarnessDevice& d) { return d.act({{"type", "sync"}, {"enabled", true}}) == kOk; }

// Host 1 paired with every other host, sharing on everywhere.
std::unique_ptr<Lan> paired(const std::string& prefix, int hosts, std::string& why) {
  auto lan = two_devices(prefix, why, kFast, hosts);
  if (!lan) return nullptr;
  for (int i = 3; i <= hosts; ++i)
    if (!sees((*lan)[1], (*lan)[i], {{"state", "discovered"}}, 20s)) {
      ADD_FAILURE() << "host " << i << " was not found";
      return nullptr;
    }
  for (int i = 1; i <= hosts; ++i)
    if (!sharing_on((*lan)[i])) {
      ADD_FAILURE() << "sharing did not switch on";
      return nullptr;
    }
  for (int i = 2; i <= hosts; ++i)
    if (auto r = pair((*lan)[1], (*lan)[i]); !r) {
      ADD_FAILURE() << r.message();
      return nullptr;
    }
  return lan;
}

// A device killed mid-transfer is started again on its host, so the bed
// still ends with every device stopping cleanly.
void restart(Lan& lan, int host) {
  auto& d = lan[host];
  std::vector<std::string> argv = {"/usr/bin/env", "COMPUTERNAME=" + d.name, KELM_HARNESS_PATH};
  argv.insert(argv.end(), kFast.begin(), kFast.end());
  auto p = lan.bed->spawn_in(host, argv);
  ASSERT_TRUE(p) << "could not start " << d.name << " again";
  d.proc = std::move(*p);
  ASSERT_TRUE(d.reached({{"phase", "ready"}}, 10s));
}

}  // namespace

TEST(FileRoad, SelectionOfFilesAndFoldersArrivesByteIdentical) {
  std::string why;
  auto lan = paired("kqfa", 2, why);
  if (!lan) GTEST_SKIP() << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];

  kelm::test::TempDir src;
  fs::path folder = src / "Project notes";
  fs::create_directories(folder / "empty folder");
  fs::create_directories(folder / "deeper/still deeper/Ünïcødé – файлы");
  write_file(folder / "empty file.txt", 0, 1);
  write_file(folder / "deeper/still deeper/Ünïcødé – файлы/naïve café.bin", 70000, 2);
  write_file(folder / "deeper/one more.txt", 12345, 3);
  fs::path big = src / "big image.raw";
  write_file(big, 200 * kMiB, 4);
  fs::path single = src / "résumé 2026.txt";
  write_file(single, 61440, 5);
  std::vector<fs::path> copied = {folder, big, single};

  ASSERT_EQ(copy_files(one, copied), kOk);
  auto done = two.wait_for({{"file_status", kReady}}, 60s);
  ASSERT_FALSE(done.contains("error")) << done.dump();
  EXPECT_EQ(done["snapshot"]["received"], 1);
  EXPECT_TRUE(received(two, cache_of(*lan, 2), copied));
  EXPECT_TRUE(staging_folders(cache_of(*lan, 2), ".partial").empty());
  EXPECT_TRUE(one.reached({{"sent", 1}}, 10s)) << one.snapshot().dump();
}

TEST(FileRoad, ThreeDevicesEachReceiveTheirOwnCopy) {
  std::string why;
  auto lan = paired("kqf3", 3, why);
  if (!lan) GTEST_SKIP() << why;

  kelm::test::TempDir src;
  fs::path folder = src / "shared";
  fs::create_directories(folder / "inner");
  write_file(folder / "inner/a.bin", 24 * kMiB, 6);
  write_file(folder / "b.txt", 3000, 7);
  fs::path other = src / "other.bin";
  write_file(other, 8 * kMiB, 8);
  std::vector<fs::path> copied = {folder, other};

  ASSERT_EQ(copy_files((*lan)[1], copied), kOk);
  // Both hosts are watched in turn: the one that finishes first shows its
  // status for a limited time only, so waiting for the other one first
  // could miss it.
  std::map<int, json> ready;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ready.size() < 2 && std::chrono::steady_clock::now() < deadline)
    for (int host : {2, 3}) {
      if (ready.contains(host)) continue;
      auto done = (*lan)[host].wait_for({{"file_status", kReady}}, 250ms);
      if (!done.contains("error")) ready.emplace(host, std::move(done));
    }
  for (int host : {2, 3}) {
    ASSERT_TRUE(ready.contains(host)) << "host " << host << ": " << (*lan)[host].snapshot().dump();
    EXPECT_TRUE(received((*lan)[host], cache_of(*lan, host), copied)) << "host " << host;
  }
  EXPECT_TRUE((*lan)[1].reached({{"sent", 2}}, 10s)) << (*lan)[1].snapshot().dump();
}

TEST(FileRoad, SenderKilledMidTransferLeavesNothingBehind) {
  std::string why;
  auto lan = paired("kqfk", 2, why);
  if (!lan) GTEST_SKIP() << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];
  ASSERT_EQ(two.send({{"cmd", "copy_text"}, {"text", "before"}}), kOk);

  kelm::test::TempDir src;
  fs::path big = src / "huge.bin";
  write_file(big, 1024 * kMiB, 9);
  ASSERT_EQ(copy_files(one, {big}), kOk);
  ASSERT_TRUE(status_starts(two, "Receiving 1 file \xc2\xb7 ", 60s)) << two.snapshot().dump();
  ASSERT_FALSE(staging_folders(cache_of(*lan, 2), ".partial").empty()) << "the transfer had not begun";

  one.proc.kill();
  // The sender's end takes the last connection, and with it the file work
  // and its status line.
  auto failed = two.wait_for({{"file_status", nullptr}}, 20s);
  EXPECT_FALSE(failed.contains("error")) << failed.dump();
  // The abandoned staging folder goes with the transfer.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!staging_folders(cache_of(*lan, 2), ".partial").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(staging_folders(cache_of(*lan, 2), ".partial").empty());
  EXPECT_TRUE(staging_folders(cache_of(*lan, 2), ".ready").empty());
  auto board = two.ask(R"({"cmd":"clipboard"})")["clipboard"];
  EXPECT_EQ(board["files"], json::array()) << board.dump();
  EXPECT_EQ(board["text"], "before") << "the pasteboard is as it was";
  EXPECT_EQ(two.snapshot()["received"], 0);
  restart(*lan, 1);
}

TEST(FileRoad, NewerCopyDuringATransferMakesTheOldOneStale) {
  std::string why;
  auto lan = paired("kqfs", 2, why);
  if (!lan) GTEST_SKIP() << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];

  kelm::test::TempDir src;
  fs::path old_copy = src / "old.bin";
  write_file(old_copy, 1024 * kMiB, 10);
  fs::path new_copy = src / "new notes.txt";
  write_file(new_copy, 5000, 11);

  ASSERT_EQ(copy_files(one, {old_copy}), kOk);
  ASSERT_TRUE(status_starts(two, "Receiving 1 file \xc2\xb7 ", 60s)) << two.snapshot().dump();
  ASSERT_EQ(copy_files(one, {new_copy}), kOk);
  auto done = two.wait_for({{"file_status", kReady}}, 30s);
  ASSERT_FALSE(done.contains("error")) << done.dump();
  EXPECT_TRUE(received(two, cache_of(*lan, 2), {new_copy}));

  // Nothing of the old transfer turns up later: not on the pasteboard, not
  // as a failure, not in the cache, not in the counts.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(received(two, cache_of(*lan, 2), {new_copy}));
  auto snap = two.snapshot();
  EXPECT_NE(snap["file_status"], kFailure) << snap.dump();
  EXPECT_EQ(snap["received"], 1);
  EXPECT_EQ(staging_folders(cache_of(*lan, 2), ".ready").size(), 1u);
  EXPECT_TRUE(staging_folders(cache_of(*lan, 2), ".partial").empty());
  EXPECT_EQ(one.snapshot()["sent"], 1);
}

// The receiving user copies something else while a selection arrives: the
// pasteboard keeps that copy, and nothing of the transfer is left.
TEST(FileRoad, CopyOnTheReceiverDuringATransferKeepsItsPasteboard) {
  std::string why;
  auto lan = paired("kqfc", 2, why);
  if (!lan) GTEST_SKIP() << why;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];

  kelm::test::TempDir src;
  fs::path big = src / "movie.bin";
  write_file(big, 1024 * kMiB, 12);
  ASSERT_EQ(copy_files(one, {big}), kOk);
  ASSERT_TRUE(status_starts(two, "Receiving 1 file \xc2\xb7 ", 60s)) << two.snapshot().dump();
  ASSERT_EQ(two.send({{"cmd", "copy_text"}, {"text", "mine"}}), kOk);
  EXPECT_TRUE(two.reached({{"file_status", nullptr}}, 10s));

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!staging_folders(cache_of(*lan, 2), ".partial").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(staging_folders(cache_of(*lan, 2), ".partial").empty());
  std::this_thread::sleep_for(2s);  // time for any late effect to show
  auto board = two.ask(R"({"cmd":"clipboard"})")["clipboard"];
  EXPECT_EQ(board["text"], "mine") << board.dump();
  EXPECT_EQ(board["files"], json::array()) << board.dump();
  EXPECT_EQ(two.snapshot()["received"], 0);
  EXPECT_TRUE(staging_folders(cache_of(*lan, 2), ".ready").empty());
}
