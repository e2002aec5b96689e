/*
 * Runs one shared behaviour suite against both keychain stores, a file-backed one and an in-memory
 * fake, then tests what is particular to each. The file store keeps one private file per item in a
 * 0700 folder and must keep every item inside that folder whatever text the service and account
 * hold. It must also refuse symbolic links and refuse to read oversized items. The in-memory fake
 * adds switches that inject failures and counts each add, update and copy call. A last test checks
 * that `SecretBytes` is left empty after a move and after `clear`.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/keychain.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kelm::platform::keychain;

namespace {

// Treats the characters of `s` as raw bytes, so test secrets can be written as string literals.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> to_vec(const SecretBytes& s) { return {s.bytes().begin(), s.bytes().end()}; }

using kelm::test::TempDir;

// Uses `lstat`, so a symbolic link reports its own mode rather than its target's, and the 07777
// mask drops the file-type bits so only the permission bits are compared.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The contract both implementations keep.
struct Impl {
  // Used as the parameter's printable suffix in test names.
  const char* name;
  std::function<std::unique_ptr<Keychain>(const fs::path&)> make;
};

class KeychainContract : public ::testing::TestWithParam<Impl> {
 protected:
  TempDir dir;
  // Members are built in declaration order, so the temporary directory exists before the store is
  // made inside it; the memory factory ignores the path.
  std::unique_ptr<Keychain> kc = GetParam().make(dir.path() / "data.keychain");
};

TEST_P(KeychainContract, AddThenCopyReturnsTheBytes) {
  ASSERT_EQ(kc->add("svc", "acct", bytes("secret")), ItemStatus::ok);
  auto r = kc->copy("svc", "acct");
  ASSERT_EQ(r.status, ItemStatus::ok);
  EXPECT_EQ(to_vec(r.data), bytes("secret"));
}

TEST_P(KeychainContract, AddOfAnExistingItemIsDuplicateAndKeepsTheOldData) {
  ASSERT_EQ(kc->add("svc", "acct", bytes("one")), ItemStatus::ok);
  // The second add must neither overwrite nor append, so the first value still reads back.
  EXPECT_EQ(kc->add("svc", "acct", bytes("two")), ItemStatus::duplicate_item);
  EXPECT_EQ(to_vec(kc->copy("svc", "acct").data), bytes("one"));
}

TEST_P(KeychainContract, UpdateReplacesOnlyExistingItems) {
  // Update never creates: on a missing item it reports not-found and leaves nothing behind, as the
  // later add then succeeds.
  EXPECT_EQ(kc->update("svc", "acct", bytes("x")), ItemStatus::item_not_found);
  ASSERT_EQ(kc->add("svc", "acct", bytes("one")), ItemStatus::ok);
  ASSERT_EQ(kc->update("svc", "acct", bytes("two!")), ItemStatus::ok);
  EXPECT_EQ(to_vec(kc->copy("svc", "acct").data), bytes("two!"));
}

TEST_P(KeychainContract, ItemsAreKeyedByServiceAndAccount) {
  ASSERT_EQ(kc->add("svc", "a", bytes("1")), ItemStatus::ok);
  ASSERT_EQ(kc->add("svc", "b", bytes("2")), ItemStatus::ok);
  ASSERT_EQ(kc->add("other", "a", bytes("3")), ItemStatus::ok);
  EXPECT_EQ(to_vec(kc->copy("svc", "a").data), bytes("1"));
  EXPECT_EQ(to_vec(kc->copy("svc", "b").data), bytes("2"));
  EXPECT_EQ(to_vec(kc->copy("other", "a").data), bytes("3"));
  EXPECT_EQ(kc->copy("other", "b").status, ItemStatus::item_not_found);
  // Case matters: an account is used exactly as given.
  EXPECT_EQ(kc->copy("svc", "A").status, ItemStatus::item_not_found);
}

TEST_P(KeychainContract, EmptyAndBinaryDataRoundTrip) {
  std::vector<std::uint8_t> bin{0, 1, 0xff, 0, 0x80};
  // An empty value is still a stored item, so copy reports ok with zero bytes rather than
  // not-found.
  ASSERT_EQ(kc->add("svc", "empty", {}), ItemStatus::ok);
  ASSERT_EQ(kc->add("svc", "bin", bin), ItemStatus::ok);
  auto e = kc->copy("svc", "empty");
  EXPECT_EQ(e.status, ItemStatus::ok);
  EXPECT_EQ(e.data.size(), 0u);
  EXPECT_EQ(to_vec(kc->copy("svc", "bin").data), bin);
}

INSTANTIATE_TEST_SUITE_P(
    Both, KeychainContract,
    ::testing::Values(Impl{"File", [](const fs::path& p) { return std::make_unique<FileKeychain>(p); }},
                      Impl{"Memory", [](const fs::path&) { return std::make_unique<MemoryKeychain>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- file store ----

TEST(FileKeychain, FolderSitsBesideTheDataDirectory) {
  // A trailing slash must not change the result, so both spellings give the same sibling folder
  // with ".keychain" appended.
  EXPECT_EQ(FileKeychain::folder_for("/home/u/.local/share/com.brackenmoor.kelm"),
            fs::path("/home/u/.local/share/com.brackenmoor.kelm.keychain"));
  EXPECT_EQ(FileKeychain::folder_for("/home/u/.local/share/com.brackenmoor.kelm/"),
            fs::path("/home/u/.local/share/com.brackenmoor.kelm.keychain"));
}

TEST(FileKeychain, CreatesAPrivateFolderWithPrivateFilesAndNoLeftovers) {
  TempDir dir;
  fs::path folder = dir.path() / "missing" / "data.keychain";
  // Neither the folder nor its parent exists yet; the first add must create both.
  FileKeychain kc(folder);
  ASSERT_EQ(kc.add("svc", "acct", bytes("k")), ItemStatus::ok);
  // The update rewrites the file, and the later single-file count shows that no temporary file is
  // left over from that rewrite.
  ASSERT_EQ(kc.update("svc", "acct", bytes("k2")), ItemStatus::ok);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "missing"), 0700u);
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);  // no temporary file remains
  EXPECT_EQ(mode_of(files[0]), 0600u);
  // The name joins "item." with the service and the account each written in hex, so no item text
  // reaches the path as written.
  EXPECT_EQ(files[0].filename(), "item.737663.61636374");
}

TEST(FileKeychain, ItemTextCannotNameAPathOutsideTheFolder) {
  TempDir dir;
  fs::path folder = dir.path() / "kc";
  FileKeychain kc(folder);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"../escape", "x"}, {"svc", "../../escape"}, {"/etc/passwd", "a/b"}, {"a.b", "c"}, {"a", "b.c"}, {"", ""}};
  for (auto& [s, a] : names) ASSERT_EQ(kc.add(s, a, bytes(s + "|" + a)), ItemStatus::ok) << s << " " << a;
  for (auto& [s, a] : names) EXPECT_EQ(to_vec(kc.copy(s, a).data), bytes(s + "|" + a)) << s << " " << a;
  // Everything landed inside the folder, one file per item.
  std::size_t inside = 0;
  for (auto& e : fs::directory_iterator(folder)) {
    ++inside;
    EXPECT_EQ(e.path().filename().string().find('/'), std::string::npos);
  }
  EXPECT_EQ(inside, names.size());
  std::size_t top = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++top;
  }
  // Only the "kc" folder may sit in the temporary directory, so no ".." name created a file beside
  // it.
  EXPECT_EQ(top, 1u);
}

TEST(FileKeychain, MissingFolderIsItemNotFound) {
  TempDir dir;
  FileKeychain kc(dir.path() / "absent");
  EXPECT_EQ(kc.copy("svc", "acct").status, ItemStatus::item_not_found);
  EXPECT_EQ(kc.update("svc", "acct", bytes("x")), ItemStatus::item_not_found);
  // Reads and updates must not create the folder; only an add does.
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(FileKeychain, RefusesSymbolicLinks) {
  TempDir dir;
  fs::path real = dir.path() / "real";
  FileKeychain kc_real(real);
  ASSERT_EQ(kc_real.add("svc", "acct", bytes("k")), ItemStatus::ok);

  // The folder itself a link.
  fs::create_directory_symlink(real, dir.path() / "link");
  FileKeychain via_link(dir.path() / "link");
  // Opening through a linked folder fails even though the target holds a valid item.
  EXPECT_EQ(via_link.copy("svc", "acct").status, ItemStatus::failed);
  EXPECT_EQ(via_link.add("svc", "new", bytes("k")), ItemStatus::failed);

  // An item file that is a link to a file elsewhere.
  fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << "stolen";
  fs::create_symlink(outside, real / "item.737663.6c696e6b");  // hex of "svc", "link"
  EXPECT_EQ(kc_real.copy("svc", "link").status, ItemStatus::failed);
  // The link occupying the item's file name counts as an existing item, so add reports a duplicate
  // instead of writing through the link.
  EXPECT_EQ(kc_real.add("svc", "link", bytes("k")), ItemStatus::duplicate_item);
  EXPECT_EQ(kc_real.update("svc", "link", bytes("k")), ItemStatus::failed);
  std::ifstream in(outside);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // None of the calls wrote through the link to the file outside.
  EXPECT_EQ(content, "stolen");
}

TEST(FileKeychain, FolderThatIsARegularFileFails) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  FileKeychain kc(dir.path() / "file");
  EXPECT_EQ(kc.add("svc", "acct", bytes("k")), ItemStatus::failed);
  EXPECT_EQ(kc.copy("svc", "acct").status, ItemStatus::failed);
}

TEST(FileKeychain, OversizedItemIsRefused) {
  TempDir dir;
  FileKeychain kc(dir.path() / "kc");
  std::vector<std::uint8_t> big(FileKeychain::kMaxItemSize + 1, 7);
  // The size limit is not checked on write; it only makes the later read fail.
  ASSERT_EQ(kc.add("svc", "big", big), ItemStatus::ok);
  EXPECT_EQ(kc.copy("svc", "big").status, ItemStatus::failed);
}

TEST(FileKeychain, ItemsSurviveANewInstance) {
  TempDir dir;
  ASSERT_EQ(FileKeychain(dir.path() / "kc").add("svc", "acct", bytes("k")), ItemStatus::ok);
  // Each temporary store reads the same folder, so the data lives on disk and not in the instance.
  EXPECT_EQ(to_vec(FileKeychain(dir.path() / "kc").copy("svc", "acct").data), bytes("k"));
}

// ---- in-memory fake ----

TEST(MemoryKeychain, InjectedFailuresAndCounts) {
  MemoryKeychain kc;
  // Each switch stays set until it is turned off, so later calls of that kind keep failing.
  kc.fail_add(true);
  EXPECT_EQ(kc.add("s", "a", bytes("1")), ItemStatus::failed);
  kc.fail_add(false);
  ASSERT_EQ(kc.add("s", "a", bytes("1")), ItemStatus::ok);
  kc.fail_update(true);
  EXPECT_EQ(kc.update("s", "a", bytes("2")), ItemStatus::failed);
  kc.fail_copy(true);
  EXPECT_EQ(kc.copy("s", "a").status, ItemStatus::failed);
  kc.fail_copy(false);
  EXPECT_EQ(to_vec(kc.copy("s", "a").data), bytes("1"));
  auto c = kc.counts();
  // The failed add still counts, giving two adds.
  EXPECT_EQ(c.add, 2);
  EXPECT_EQ(c.update, 1);
  EXPECT_EQ(c.copy, 2);
  kc.put("s", "b", bytes("planted"));
  EXPECT_TRUE(kc.contains("s", "b"));
  EXPECT_EQ(kc.size(), 2u);
  // Five is 2 adds + 1 update + 2 copies, so `put`, `contains` and `size` are not counted.
  EXPECT_EQ(kc.counts().total(), 5);
}

TEST(SecretBytes, ClearEmptiesAndMoveLeavesSourceEmpty) {
  SecretBytes a(bytes("abc"));
  SecretBytes b(std::move(a));
  // The moved-from object is read on purpose to check that it is left empty.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(to_vec(b), bytes("abc"));
  b.clear();
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace
