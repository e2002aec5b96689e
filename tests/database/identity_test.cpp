/*
 * Tests Database::identity, which on first call makes a key pair, stores the private key in the
 * keychain under a new account, and writes a single row holding the ids, the name, the public key
 * and a reference to that account. Later calls reload that row and key and ignore the name passed
 * in. Env pairs a store with a memory keychain and with a raw connection that the tests use to
 * read and spoil the row. Any failure with a stored identity leaves the row and the keychain as
 * they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "database/database.hpp"
#include "helpers.hpp"
#include "platform/keychain/keychain.hpp"
#include "security/identity/identity.hpp"

using kelm::database::Database;
using kelm::error::KelmError;
using kelm::platform::keychain::FileKeychain;
using kelm::platform::keychain::MemoryKeychain;
using namespace kelm::test;
namespace identity = kelm::security::identity;

namespace {

// One store file with its keychain.
struct Env {
  // Members are built in declaration order, so the directory exists before the store and the raw
  // connection open files in it.
  TempDir dir;
  MemoryKeychain kc;
  Database db = open_ok(store_file(dir));
  Raw raw{store_file(dir)};

  identity::Identity create(const std::string& name = "Desk") {
    auto r = db.identity(name, kc);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : identity::Identity{};
  }
  // The reference is the 16-character prefix "mac-keychain-v1:" followed by the account; substr is
  // 1-based in SQL, so position 17 starts the account.
  std::string account() { return raw.scalar("SELECT substr(CAST(protected_private_key AS TEXT),17) FROM identity"); }
  std::string row() {
    // Quoting and joining every column lets one string comparison catch a change in any of them.
    return raw.scalar(
        "SELECT quote(installation_id)||quote(device_id)||quote(device_name)||quote(public_key)||"
        "quote(protected_private_key)||quote(created_at) FROM identity");
  }
};

TEST(DatabaseIdentity, CreatedOnceThenReloadedWithTheSameIds) {
  Env e;
  auto made = e.create("  Desk  ");
  auto rows = e.raw.rows(
      "SELECT singleton,installation_id,device_id,device_name,length(public_key),"
      "CAST(protected_private_key AS TEXT),typeof(protected_private_key),created_at>0 FROM identity");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], made.installation_id);
  EXPECT_EQ(rows[0][2], made.device_id);
  // The name is stored as given, surrounding spaces included.
  EXPECT_EQ(rows[0][3], "  Desk  ");
  EXPECT_EQ(rows[0][4], "32");
  // 52 characters is the 16-character prefix plus a 36-character account.
  EXPECT_EQ(rows[0][5].size(), 52u);
  EXPECT_EQ(rows[0][5].substr(0, 16), "mac-keychain-v1:");
  EXPECT_EQ(rows[0][6], "blob");
  EXPECT_EQ(rows[0][7], "1");
  // The private key lives only in the keychain.
  EXPECT_TRUE(e.kc.contains(identity::kKeychainService, e.account()));
  EXPECT_EQ(e.kc.size(), 1u);

  // Reloading ignores "Another name", returns the same key pair, and adds no keychain item.
  auto again = e.db.identity("Another name", e.kc);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->installation_id, made.installation_id);
  EXPECT_EQ(again->device_id, made.device_id);
  EXPECT_EQ(again->device_name, "  Desk  ");
  EXPECT_EQ(again->public_key, made.public_key);
  EXPECT_EQ(again->private_key.bytes, made.private_key.bytes);
  EXPECT_EQ(e.kc.size(), 1u);
}

// The file keychain keeps the item across reopening the store, so the same private key comes back.
TEST(DatabaseIdentity, RoundTripThroughTheFileKeychain) {
  TempDir dir;
  FileKeychain kc(FileKeychain::folder_for(dir.path()));
  identity::Identity made;
  {
    auto db = open_ok(store_file(dir));
    auto r = db.identity("Desk", kc);
    ASSERT_TRUE(r.ok());
    made = *r;
  }
  auto db = open_ok(store_file(dir));
  auto again = db.identity("x", kc);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->device_id, made.device_id);
  EXPECT_EQ(again->private_key.bytes, made.private_key.bytes);
}

TEST(DatabaseIdentity, FirstStartFailures) {
  Env e;
  // An invalid default name: no item, no row.
  EXPECT_EQ(e.db.identity("", e.kc).error(), KelmError::UnsupportedMessage);
  EXPECT_EQ(e.kc.counts().total(), 0);
  // The keychain refuses: no row.
  e.kc.fail_add(true);
  EXPECT_EQ(e.db.identity("Desk", e.kc).error(), KelmError::IdentityUnverified);
  EXPECT_EQ(e.raw.scalar("SELECT count(*) FROM identity"), "0");
  e.kc.fail_add(false);
  // The insert fails: error 6, and the item written just before stays.
  e.raw.exec("CREATE TRIGGER no_insert BEFORE INSERT ON identity BEGIN SELECT RAISE(ABORT,'no'); END;");
  EXPECT_EQ(e.db.identity("Desk", e.kc).error(), KelmError::SettingsStorage);
  EXPECT_EQ(e.kc.size(), 1u);
  EXPECT_EQ(e.raw.scalar("SELECT count(*) FROM identity"), "0");
  e.raw.exec("DROP TRIGGER no_insert;");
  // The next start makes a new pair under a new account.
  e.create();
  EXPECT_EQ(e.kc.size(), 2u);
}

TEST(DatabaseIdentity, NonUuidReferenceIsError7WithoutKeychainAccess) {
  Env e;
  e.create();
  e.raw.exec("UPDATE identity SET protected_private_key=CAST('mac-keychain-v1:not-a-uuid' AS BLOB)");
  // An unchanged copy count shows that a reference that is not a UUID is refused without reading
  // the keychain.
  int before = e.kc.counts().copy;
  EXPECT_EQ(e.db.identity("Desk", e.kc).error(), KelmError::IdentityUnverified);
  EXPECT_EQ(e.kc.counts().copy, before);
}

TEST(DatabaseIdentity, UpperCaseAccountIsUsedAsStored) {
  Env e;
  auto made = e.create();
  std::string upper = e.account();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  e.raw.exec("UPDATE identity SET protected_private_key=CAST('mac-keychain-v1:" + upper + "' AS BLOB)");
  // The account is looked up exactly as stored: the upper-case account finds nothing until an item
  // is put under it.
  EXPECT_EQ(e.db.identity("Desk", e.kc).error(), KelmError::IdentityUnverified);  // only the lower-case item exists
  e.kc.put(identity::kKeychainService, upper, made.private_key.bytes);
  auto r = e.db.identity("Desk", e.kc);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device_id, made.device_id);
}

TEST(DatabaseIdentity, FailuresOfAStoredIdentityNeverReplaceIt) {
  struct Case {
    const char* label;
    std::function<void(Env&)> spoil;
    KelmError expected;
  };
  // 31 and 33 bytes fall on either side of the 32-byte key; a reference stored as text or a name
  // stored as a blob gives SettingsStorage; a tab as the stored name is refused as the default
  // name would be.
  const std::vector<Case> cases = {
      {"31-byte keychain data",
       [](Env& e) { e.kc.put(identity::kKeychainService, e.account(), std::vector<std::uint8_t>(31, 1)); },
       KelmError::IdentityUnverified},
      {"33-byte keychain data",
       [](Env& e) { e.kc.put(identity::kKeychainService, e.account(), std::vector<std::uint8_t>(33, 1)); },
       KelmError::IdentityUnverified},
      {"keychain refuses", [](Env& e) { e.kc.fail_copy(true); }, KelmError::IdentityUnverified},
      {"key of another device",
       [](Env& e) { e.kc.put(identity::kKeychainService, e.account(), identity::generate("x")->private_key.bytes); },
       KelmError::IdentityUnverified},
      {"device id not of the key",
       [](Env& e) {
         // The device id is replaced by the one derived from a different 32-byte key, so it no
         // longer matches the stored key.
         e.raw.exec("UPDATE identity SET device_id='" + identity::device_id(std::vector<std::uint8_t>(32, 3)) + "'");
       },
       KelmError::IdentityUnverified},
      {"reference stored as text",
       [](Env& e) { e.raw.exec("UPDATE identity SET protected_private_key=CAST(protected_private_key AS TEXT)"); },
       KelmError::SettingsStorage},
      {"name stored as a blob", [](Env& e) { e.raw.exec("UPDATE identity SET device_name=CAST(device_name AS BLOB)"); },
       KelmError::SettingsStorage},
      {"stored name invalid", [](Env& e) { e.raw.exec("UPDATE identity SET device_name=char(9)"); },
       KelmError::UnsupportedMessage},
  };
  for (const auto& c : cases) {
    Env e;
    e.create();
    c.spoil(e);
    std::string spoiled = e.row();
    std::size_t items = e.kc.size();
    // A new name is offered to show that a failing reload never falls back to making a new
    // identity.
    auto r = e.db.identity("New name", e.kc);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), c.expected) << c.label;
    EXPECT_EQ(e.row(), spoiled) << c.label;
    EXPECT_EQ(e.kc.size(), items) << c.label;
    EXPECT_EQ(e.kc.counts().add, 1) << c.label;  // only the first start wrote an item
  }
}

}  // namespace
