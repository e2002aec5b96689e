/*
 * Tests bootstrap, which takes a data directory, a keychain and a callback for the default device
 * name, and returns the identity, the sync switch, the trusted devices, the settings and a store
 * for later work. The first start creates the directory and its missing parents with mode 0700 and
 * writes the store file and one keychain item; a later start reloads all of it. Failures come back
 * as error codes, and a directory failure leaves no keychain item and no store file behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "database/bootstrap.hpp"
#include "helpers.hpp"
#include "platform/keychain/keychain.hpp"
#include "security/identity/identity.hpp"

using kelm::database::bootstrap;
using kelm::database::Database;
using kelm::database::Settings;
using kelm::error::KelmError;
using kelm::platform::keychain::MemoryKeychain;
using namespace kelm::test;

namespace {

// Masking with 07777 keeps the permission bits along with setuid, setgid and sticky, and drops the
// file type.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Bootstrap, FirstStartCreatesEverythingThenSecondStartReloads) {
  TempDir root;
  fs::path data = root.path() / "share" / "com.brackenmoor.kelm";
  MemoryKeychain kc;
  int asked = 0;
  // name returns a callback that counts how often bootstrap calls it, so the test can see it is
  // called at every start.
  auto name = [&](std::string n) {
    return [&asked, n] {
      ++asked;
      return n;
    };
  };
  std::string device_id, installation_id;
  {
    auto r = bootstrap(data, kc, name("First"));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(fs::is_regular_file(data / "kelm.sqlite3"));
    // Both the data directory and the parent that bootstrap had to create get mode 0700.
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data.parent_path()), 0700u);
    ASSERT_TRUE(r->identity);
    EXPECT_EQ(r->identity->device_name, "First");
    EXPECT_EQ(kc.size(), 1u);
    EXPECT_FALSE(r->sync_enabled);
    EXPECT_TRUE(r->trusted.empty());
    EXPECT_EQ(r->settings, Settings{});
    device_id = r->identity->device_id;
    installation_id = r->identity->installation_id;
    // Leave something behind for the second start.
    auto peer_key = std::vector<std::uint8_t>(32, 1);
    // The work runs through the returned store, so the second start has a sync switch, settings
    // and a trusted peer to load.
    auto s = r->store.run([&](Database& db) -> kelm::error::Status {
      KELM_TRY(db.set_sync(true));
      KELM_TRY(db.set_settings(Settings{true, false, false, true}));
      return db.trust(kelm::security::identity::device_id(peer_key), "Peer", peer_key);
    });
    ASSERT_TRUE(s.ok());
  }
  auto r = bootstrap(data, kc, name("Second"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(asked, 2);  // asked at every start
  EXPECT_EQ(r->identity->device_id, device_id);
  EXPECT_EQ(r->identity->installation_id, installation_id);
  // The second start is offered "Second" but keeps the stored name "First"; the callback only
  // supplies the name when an identity is made.
  EXPECT_EQ(r->identity->device_name, "First");
  EXPECT_EQ(kc.size(), 1u);
  EXPECT_TRUE(r->sync_enabled);
  EXPECT_EQ(r->settings, (Settings{true, false, false, true}));
  ASSERT_EQ(r->trusted.size(), 1u);
  EXPECT_EQ(r->trusted[0].device_name, "Peer");
}

TEST(Bootstrap, ExistingDirectoryKeepsItsMode) {
  TempDir root;
  fs::path data = root.path() / "data";
  fs::create_directory(data);
  ::chmod(data.c_str(), 0750);
  MemoryKeychain kc;
  ASSERT_TRUE(bootstrap(data, kc, [] { return std::string("D"); }).ok());
  EXPECT_EQ(mode_of(data), 0750u);
}

TEST(Bootstrap, FailuresStopWithTheirCode) {
  struct Case {
    const char* label;
    std::function<fs::path(const fs::path& root)> prepare;
    std::string name;
    KelmError expected;
  };
  const std::vector<Case> cases = {
      {"data directory is a regular file",
       [](const fs::path& root) {
         std::ofstream(root / "file") << "x";
         return root / "file";
       },
       "D", KelmError::LocalFiles},
      {"a parent is a regular file",
       [](const fs::path& root) {
         std::ofstream(root / "file") << "x";
         return root / "file" / "data";
       },
       "D", KelmError::LocalFiles},
      {"store of a newer version",
       [](const fs::path& root) {
         fs::create_directory(root / "data");
         // A user_version of 2 marks a store newer than this code reads, which gives
         // SettingsStorage.
         Raw(root / "data" / "kelm.sqlite3").exec("PRAGMA user_version=2");
         return root / "data";
       },
       "D", KelmError::SettingsStorage},
      {"unreadable stored settings",
       [](const fs::path& root) {
         fs::create_directory(root / "data");
         { auto db = open_ok(root / "data" / "kelm.sqlite3"); }
         // The store is created by opening it once, then a desktop_preferences row holding '{}' is
         // added, which the settings cannot be read from.
         Raw(root / "data" / "kelm.sqlite3").exec("INSERT INTO settings VALUES ('desktop_preferences','{}')");
         return root / "data";
       },
       "D", KelmError::SettingsStorage},
      {"invalid default name on first start", [](const fs::path& root) { return root / "data"; }, "\t",
       KelmError::UnsupportedMessage},
  };
  for (const auto& c : cases) {
    TempDir root;
    auto data = c.prepare(root.path());
    MemoryKeychain kc;
    auto r = bootstrap(data, kc, [&] { return c.name; });
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), c.expected) << c.label;
    // A directory failure comes before any keychain access and before the store file is created.
    if (c.expected == KelmError::LocalFiles) {
      EXPECT_EQ(kc.counts().total(), 0) << c.label;
      EXPECT_FALSE(fs::exists(data / "kelm.sqlite3")) << c.label;
    }
  }
}

TEST(Bootstrap, IdentityThatFailsVerificationStopsEveryStart) {
  TempDir root;
  MemoryKeychain kc;
  ASSERT_TRUE(bootstrap(root.path() / "data", kc, [] { return std::string("D"); }).ok());
  // The second keychain lacks the item that the stored identity refers to, so every start fails
  // and none of them adds a new key in its place.
  MemoryKeychain other;  // the store copied to another computer
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(bootstrap(root.path() / "data", other, [] { return std::string("D"); }).error(),
              KelmError::IdentityUnverified);
  EXPECT_EQ(other.counts().add, 0);
}

}  // namespace
