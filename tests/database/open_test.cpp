/*
 * Checks what Database::open does to the file it is given. A new or zero-length file gets three
 * tables in WAL mode at user_version 1, and an existing version-1 file keeps its rows. A newer
 * version, a foreign table at version 0, garbage bytes, a negative version, a directory, a missing
 * parent and a path with an embedded NUL all fail with SettingsStorage. Each test opens through
 * open_ok or Database::open and then inspects the same file through a separate Raw connection, so
 * the assertions see what is on disk. The last test walks /proc/self/fd to confirm the store's
 * descriptors carry FD_CLOEXEC.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

#include "database/database.hpp"
#include "helpers.hpp"

using kelm::database::Database;
using kelm::error::KelmError;
using namespace kelm::test;

namespace {

TEST(DatabaseOpen, NewFileGetsTheSchemaInWalModeAtVersion1) {
  TempDir dir;
  auto db = open_ok(store_file(dir));
  Raw raw(store_file(dir));
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "1");
  // ORDER BY rowid returns sqlite_master entries in creation order, so the expected names also fix
  // the order in which the schema creates its tables.
  auto tables = raw.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid");
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0][0], "identity");
  EXPECT_EQ(tables[1][0], "trusted_devices");
  EXPECT_EQ(tables[2][0], "settings");
  // The constraints the rest of the store relies on.
  raw.exec(
      "INSERT INTO trusted_devices(device_id,device_name,public_key,first_paired_at,last_seen_at) "
      "VALUES ('d','n',zeroblob(32),1,2)");
  // Only the five required columns were given, so this reads the defaults: auto_connect 1 and
  // blocked 0, concatenated to "10".
  EXPECT_EQ(raw.scalar("SELECT auto_connect || blocked FROM trusted_devices"), "10");
  // Any result code other than SQLITE_OK counts as a rejection; the test does not tell which
  // constraint fired.
  auto rejected = [&](const std::string& sql) { return raw.try_exec(sql) != SQLITE_OK; };
  // Each insert below breaks one rule: an identity first column of 2, a 31-byte identity key, a
  // 33-byte device key, each of the two flag columns set to 2, and a NULL setting value.
  EXPECT_TRUE(rejected("INSERT INTO identity VALUES (2,'i','d','n',zeroblob(32),x'00',1)"));
  EXPECT_TRUE(rejected("INSERT INTO identity VALUES (1,'i','d','n',zeroblob(31),x'00',1)"));
  EXPECT_TRUE(rejected("INSERT INTO trusted_devices VALUES ('e','n',zeroblob(33),1,1,1,0)"));
  EXPECT_TRUE(rejected("INSERT INTO trusted_devices VALUES ('e','n',zeroblob(32),1,1,2,0)"));
  EXPECT_TRUE(rejected("INSERT INTO trusted_devices VALUES ('e','n',zeroblob(32),1,1,1,2)"));
  EXPECT_TRUE(rejected("INSERT INTO settings VALUES ('k',NULL)"));
}

TEST(DatabaseOpen, ExistingVersion1FileKeepsItsRows) {
  TempDir dir;
  {
    auto db = open_ok(store_file(dir));
    // set_sync writes a settings row, so the second open has data it must preserve.
    ASSERT_TRUE(db.set_sync(true).ok());
  }
  std::string before;
  {
    Raw raw(store_file(dir));
    // group_concat of every key=value pair gives one string to compare before and after reopening.
    before = raw.scalar("SELECT group_concat(key || '=' || value) FROM settings");
  }
  auto db = open_ok(store_file(dir));
  Raw raw(store_file(dir));
  EXPECT_EQ(raw.scalar("SELECT group_concat(key || '=' || value) FROM settings"), before);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "1");
  EXPECT_EQ(*db.sync_enabled(), true);
}

TEST(DatabaseOpen, NewerVersionIsRefusedAndTheFileLeftAsItWas) {
  TempDir dir;
  {
    Raw raw(store_file(dir));
    // user_version 2 is above the version open creates, so open must refuse the file rather than
    // touch it.
    raw.exec("CREATE TABLE future(x); INSERT INTO future VALUES (42); PRAGMA user_version=2;");
  }
  // Byte-for-byte snapshot; the refused open must not rewrite the file.
  std::string before = read_file(store_file(dir));
  auto r = Database::open(store_file(dir));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KelmError::SettingsStorage);
  EXPECT_EQ(read_file(store_file(dir)), before);
  // A leftover -wal file would show that the refused open still wrote through the journal.
  EXPECT_FALSE(fs::exists(dir.path() / "kelm.sqlite3-wal"));
}

TEST(DatabaseOpen, ForeignTableAtVersion0LeavesNothingOfTheSchema) {
  TempDir dir;
  {
    Raw raw(store_file(dir));
    // This settings table has the wrong columns, so schema creation fails partway. The checks
    // after the failure show that the other two tables were not left behind and the version stayed
    // 0, so creation is all or nothing.
    raw.exec("CREATE TABLE settings(other_column INTEGER); INSERT INTO settings VALUES (7);");
  }
  auto r = Database::open(store_file(dir));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KelmError::SettingsStorage);
  Raw raw(store_file(dir));
  auto tables = raw.rows("SELECT name FROM sqlite_master WHERE type='table'");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0][0], "settings");
  EXPECT_EQ(raw.scalar("SELECT other_column FROM settings"), "7");
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "0");
}

TEST(DatabaseOpen, ZeroLengthFileIsGivenTheSchema) {
  TempDir dir;
  // SQLite treats a zero-length file as an empty database, so open must create the schema here
  // instead of reporting corruption.
  std::ofstream(store_file(dir)).close();
  ASSERT_EQ(fs::file_size(store_file(dir)), 0u);
  auto db = open_ok(store_file(dir));
  Raw raw(store_file(dir));
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "1");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE type='table'"), "3");
}

TEST(DatabaseOpen, UnusableFilesAndPathsAreError6) {
  TempDir dir;
  // 4096 bytes of 'x' are not a SQLite database header, so reading this file fails.
  std::ofstream(dir.path() / "garbage") << std::string(4096, 'x');
  {
    Raw raw(dir.path() / "negative");
    raw.exec("PRAGMA user_version=-1");
  }
  fs::create_directory(dir.path() / "a-directory");
  // The NUL case builds a std::string with an explicit length of 2, so the NUL and the trailing x
  // stay inside the path; open must reject it rather than open the shorter name.
  const std::vector<std::pair<const char*, fs::path>> cases = {
      {"not a database", dir.path() / "garbage"},
      {"negative version", dir.path() / "negative"},
      {"a directory", dir.path() / "a-directory"},
      {"missing parent", dir.path() / "missing" / "kelm.sqlite3"},
      {"NUL in path", fs::path(std::string(store_file(dir).string()) + std::string("\0x", 2))},
  };
  for (const auto& [label, path] : cases) {
    auto r = Database::open(path);
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_EQ(r.error(), KelmError::SettingsStorage) << label;
  }
}

TEST(DatabaseOpen, StoreFileDescriptorsAreCloseOnExec) {
  TempDir dir;
  auto db = open_ok(store_file(dir));
  ASSERT_TRUE(db.set_sync(true).ok());  // touches the WAL and shared-memory files too
  std::size_t checked = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    // rfind with position 0 is a prefix test: only links into the temp directory belong to the
    // store. Links that cannot be read are skipped.
    if (ec || target.string().rfind(dir.path().string(), 0) != 0) continue;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    ++checked;
  }
  // At least one match proves the loop actually reached the store's files.
  EXPECT_GE(checked, 1u);
}

}  // namespace
