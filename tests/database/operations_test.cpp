/*
 * Exercises the Database operations on a freshly opened store: settings, the clipboard_sync
 * switch, trust, set_endpoint, block, forget, check_trust and trust_unless_cancelled, plus
 * SocketAddressV4 text parsing. The Operations fixture keeps a second Raw connection on the same
 * file. Each test can therefore call the API and also read or tamper with rows directly, storing
 * malformed text or adding triggers that abort writes. A peer's key is 32 copies of one seed byte,
 * and its id comes from device_id. Many tests compare all_rows before and after a refused or
 * failed call to show that nothing changed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "helpers.hpp"
#include "security/identity/identity.hpp"

using kelm::database::Database;
using kelm::database::Settings;
using kelm::database::TrustCheck;
using kelm::database::TrustedDevice;
using kelm::error::KelmError;
using kelm::platform::ip::SocketAddressV4;
using namespace kelm::test;

namespace {

// A peer's public key together with the device id derived from it.
struct PeerKey {
  std::vector<std::uint8_t> key;
  std::string id;
};

// peer(3) gives a key of 32 bytes each equal to 3, plus the id that device_id computes for that
// key; each seed gives a different key.
PeerKey peer(std::uint8_t seed) {
  PeerKey p{std::vector<std::uint8_t>(32, seed), {}};
  p.id = kelm::security::identity::device_id(p.key);
  return p;
}

SocketAddressV4 addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddressV4{{a, b, c, d}, port};
}

// Member order matters: dir exists first, db opens the store file inside it, and raw then opens
// the same file, so raw sees the schema db created.
class Operations : public ::testing::Test {
 protected:
  TempDir dir;
  Database db = open_ok(store_file(dir));
  Raw raw{store_file(dir)};

  std::string saved_address(const std::string& id) {
    return raw.scalar("SELECT value FROM settings WHERE key='peer_address:" + id + "'");
  }
  // One string holding every trusted_devices column and every settings key and value, so any
  // change to either table shows up as a difference.
  std::string all_rows() {
    return raw.scalar(
               "SELECT group_concat(device_id || device_name || blocked || auto_connect || first_paired_at || "
               "last_seen_at || hex(public_key)) FROM trusted_devices") +
           "/" + raw.scalar("SELECT group_concat(key || value) FROM settings");
  }
};

// ---- settings ----

TEST_F(Operations, SettingsDefaultAndRoundTrip) {
  // A new store reads as Settings{false, true, true, true}.
  EXPECT_EQ(*db.settings(), (Settings{false, true, true, true}));
  Settings s{true, false, true, false};
  ASSERT_TRUE(db.set_settings(s).ok());
  EXPECT_EQ(*db.settings(), s);
  // The JSON shows the positional order of Settings. In s{true, false, true, false}, the fields
  // are start_with_windows true, keep_in_tray false, reconnect true and notifications false.
  EXPECT_EQ(raw.scalar("SELECT value FROM settings WHERE key='desktop_preferences'"),
            R"({"start_with_windows":true,"keep_in_tray":false,"reconnect":true,"notifications":false})");
  ASSERT_TRUE(db.set_settings(Settings{}).ok());
  EXPECT_EQ(*db.settings(), Settings{});
}

TEST_F(Operations, StoredSettingsText) {
  struct Case {
    const char* text;
    std::optional<Settings> expected;  // nullopt: error 6
  };
  // Accepted inputs are the object with its keys in any order and a four-element array.
  // SettingsStorage comes back for a missing key, an extra key, a repeated key, a number where a
  // bool belongs, text after the value, and empty text.
  const std::vector<Case> cases = {
      {R"({"notifications":false,"reconnect":true,"keep_in_tray":true,"start_with_windows":true})",
       Settings{true, true, true, false}},
      {"[true,false,false,false]", Settings{true, false, false, false}},
      {R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true})", std::nullopt},
      {R"({"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true,"x":true})",
       std::nullopt},
      {R"({"start_with_windows":false,"start_with_windows":false,"keep_in_tray":true,"reconnect":true,"notifications":true})",
       std::nullopt},
      {R"({"start_with_windows":0,"keep_in_tray":true,"reconnect":true,"notifications":true})", std::nullopt},
      {"[true,false,false,false] x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // INSERT OR REPLACE overwrites the same key each round, so every case reads only its own text.
    raw.exec(std::string("INSERT OR REPLACE INTO settings VALUES ('desktop_preferences','") + c.text + "')");
    auto r = db.settings();
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), KelmError::SettingsStorage) << c.text;
    }
  }
}

// ---- sharing switch ----

TEST_F(Operations, SyncIsOnOnlyForTheExactTextTrue) {
  // Before any write, sync reads as false.
  EXPECT_EQ(*db.sync_enabled(), false);
  ASSERT_TRUE(db.set_sync(true).ok());
  EXPECT_EQ(raw.scalar("SELECT value FROM settings WHERE key='clipboard_sync'"), "true");
  EXPECT_EQ(*db.sync_enabled(), true);
  ASSERT_TRUE(db.set_sync(false).ok());
  EXPECT_EQ(*db.sync_enabled(), false);
  // Other capitalisations, the number 1, surrounding spaces and other words all read as false
  // without an error; only the exact text true turns sync on.
  for (const char* stored : {"'True'", "'TRUE'", "1", "' true'", "'true '", "'yes'"}) {
    raw.exec(std::string("INSERT OR REPLACE INTO settings VALUES ('clipboard_sync',") + stored + ")");
    auto r = db.sync_enabled();
    ASSERT_TRUE(r.ok()) << stored;
    EXPECT_FALSE(*r) << stored;
  }
  raw.exec("INSERT OR REPLACE INTO settings VALUES ('clipboard_sync',x'74727565')");  // a blob, not text
  // Unlike the texts above, a non-text value is an error rather than false.
  EXPECT_EQ(db.sync_enabled().error(), KelmError::SettingsStorage);
}

// ---- trusted devices ----

TEST_F(Operations, TrustedListsDevicesWithOnlyUsableSavedAddresses) {
  struct Case {
    const char* saved;  // nullptr: none saved
    std::optional<SocketAddressV4> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {"192.168.1.20:38421", addr(192, 168, 1, 20, 38421)},
      {"10.0.0.1:1", addr(10, 0, 0, 1, 1)},
      {"172.31.255.255:65535", addr(172, 31, 255, 255, 65535)},
      {"192.168.1.20:0", std::nullopt},
      {"203.0.113.5:38421", std::nullopt},
      {"172.32.0.1:38421", std::nullopt},
      {"not an address", std::nullopt},
      {"192.168.1.20", std::nullopt},
      {"192.168.01.20:38421", std::nullopt},
      {"192.168.1.20:65536", std::nullopt},
      {"192.168.1.20:-1", std::nullopt},
      {"[::1]:38421", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Seed i + 1 gives each case its own peer, so saved addresses never collide and the final
    // count equals the number of cases.
    auto p = peer(static_cast<std::uint8_t>(i + 1));
    ASSERT_TRUE(db.trust(p.id, "Dev", p.key).ok());
    if (cases[i].saved) raw.exec("INSERT INTO settings VALUES ('peer_address:" + p.id + "','" + cases[i].saved + "')");
    auto list = db.trusted();
    ASSERT_TRUE(list.ok());
    auto it = std::find_if(list->begin(), list->end(), [&](const TrustedDevice& d) { return d.device_id == p.id; });
    ASSERT_NE(it, list->end());
    EXPECT_EQ(it->address, cases[i].expected) << (cases[i].saved ? cases[i].saved : "none");
    EXPECT_EQ(it->public_key, p.key);
    EXPECT_EQ(it->device_name, "Dev");
    EXPECT_FALSE(it->blocked);
  }
  EXPECT_EQ(db.trusted()->size(), cases.size());
}

TEST_F(Operations, UnreadableTrustedRowFailsTheWholeList) {
  auto a = peer(1), b = peer(2);
  ASSERT_TRUE(db.trust(a.id, "A", a.key).ok());
  ASSERT_TRUE(db.trust(b.id, "B", b.key).ok());
  // 32 characters of text pass the length check but are not a key blob.
  raw.exec("UPDATE trusted_devices SET public_key='" + std::string(32, 'k') + "' WHERE device_id='" + b.id + "'");
  // One unreadable row fails the whole list, whereas an unusable saved address only drops that
  // address.
  EXPECT_EQ(db.trusted().error(), KelmError::SettingsStorage);
}

TEST_F(Operations, TrustInsertsThenRefreshesOnlyNameAndLastSeen) {
  auto p = peer(1);
  ASSERT_TRUE(db.trust(p.id, "Laptop", p.key).ok());
  auto parts = raw.rows(
      "SELECT device_name,blocked,auto_connect,first_paired_at=last_seen_at,hex(public_key) "
      "FROM trusted_devices WHERE device_id='" +
      p.id + "'");
  ASSERT_EQ(parts.size(), 1u);
  std::string hex_key;
  // A key of 32 bytes each equal to 0x01 hexes to 64 characters made of repeated "01".
  for (int i = 0; i < 32; ++i) hex_key += "01";
  // A first trust stores blocked 0, auto_connect 1, and the same time for first_paired_at and
  // last_seen_at.
  EXPECT_EQ(parts[0], (std::vector<std::string>{"Laptop", "0", "1", "1", hex_key}));
  // Setting the times to 100 and 200 lets the second trust show that it keeps first_paired_at and
  // moves last_seen_at past 200.
  raw.exec("UPDATE trusted_devices SET first_paired_at=100,last_seen_at=200");
  // Surrounding spaces are kept in the stored name, though a name made only of spaces is refused
  // below.
  ASSERT_TRUE(db.trust(p.id, " Laptop 2 ", p.key).ok());
  auto after = raw.rows(
      "SELECT device_name,first_paired_at,last_seen_at>200,blocked,auto_connect FROM "
      "trusted_devices");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], (std::vector<std::string>{" Laptop 2 ", "100", "1", "0", "1"}));
}

TEST_F(Operations, TrustRefusals) {
  auto p = peer(1), blocked = peer(2), other = peer(3);
  ASSERT_TRUE(db.trust(p.id, "P", p.key).ok());
  ASSERT_TRUE(db.trust(blocked.id, "B", blocked.key).ok());
  ASSERT_TRUE(db.block(blocked.id).ok());
  struct Case {
    const char* label;
    std::string id, name;
    std::vector<std::uint8_t> key;
    KelmError expected;
  };
  auto short_key = p.key;
  short_key.pop_back();
  // Name problems give UnsupportedMessage: 81 characters, or only spaces. Identity problems give
  // IdentityUnverified: an id not derived from the key, a 31-byte key even with its own matching
  // id, and a blocked row.
  const std::vector<Case> cases = {
      {"81-character name", other.id, std::string(81, 'n'), other.key, KelmError::UnsupportedMessage},
      {"blank name", other.id, "  ", other.key, KelmError::UnsupportedMessage},
      {"id of another key", other.id, "O", p.key, KelmError::IdentityUnverified},
      {"31-byte key", kelm::security::identity::device_id(short_key), "O", short_key, KelmError::IdentityUnverified},
      {"blocked row", blocked.id, "B2", blocked.key, KelmError::IdentityUnverified},
  };
  // Every refused call must leave all rows exactly as they were.
  auto before = all_rows();
  for (const auto& c : cases) {
    auto r = db.trust(c.id, c.name, c.key);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), c.expected) << c.label;
    EXPECT_EQ(all_rows(), before) << c.label;
  }
  // A stored key that differs from the given one (an edited row).
  raw.exec("UPDATE trusted_devices SET public_key=zeroblob(32) WHERE device_id='" + p.id + "'");
  before = all_rows();
  // The given key does match the id, so only the comparison with the stored key can refuse this
  // call.
  EXPECT_EQ(db.trust(p.id, "P2", p.key).error(), KelmError::IdentityUnverified);
  EXPECT_EQ(all_rows(), before);
}

TEST_F(Operations, FailedTrustWriteRollsBack) {
  auto p = peer(1), q = peer(2);
  ASSERT_TRUE(db.trust(p.id, "P", p.key).ok());
  // These triggers abort every insert and update on trusted_devices, so trust's write fails after
  // validation has passed.
  raw.exec(
      "CREATE TRIGGER no_update BEFORE UPDATE ON trusted_devices BEGIN SELECT RAISE(ABORT,'no'); END;"
      "CREATE TRIGGER no_insert BEFORE INSERT ON trusted_devices BEGIN SELECT RAISE(ABORT,'no'); END;");
  auto before = all_rows();
  // Refreshing an existing row and inserting a new one both surface the abort as SettingsStorage.
  EXPECT_EQ(db.trust(p.id, "P2", p.key).error(), KelmError::SettingsStorage);
  EXPECT_EQ(db.trust(q.id, "Q", q.key).error(), KelmError::SettingsStorage);
  EXPECT_EQ(all_rows(), before);
  raw.exec("DROP TRIGGER no_update; DROP TRIGGER no_insert;");
  EXPECT_TRUE(db.trust(q.id, "Q", q.key).ok());  // no transaction was left open
}

// ---- addresses ----

TEST_F(Operations, SetEndpointRules) {
  auto p = peer(1);
  ASSERT_TRUE(db.trust(p.id, "P", p.key).ok());
  struct Case {
    SocketAddressV4 a;
    bool ok;
  };
  const std::vector<Case> cases = {
      {addr(172, 32, 0, 1, 38421), false}, {addr(11, 0, 0, 1, 38421), false},      {addr(192, 168, 1, 20, 0), false},
      {addr(8, 8, 8, 8, 53), false},       {addr(172, 15, 255, 255, 1), false},    {addr(192, 169, 0, 1, 1), false},
      {addr(172, 16, 0, 1, 1), true},      {addr(10, 255, 255, 255, 65535), true}, {addr(192, 168, 1, 20, 38421), true},
  };
  for (const auto& c : cases) {
    auto r = db.set_endpoint(p.id, c.a);
    EXPECT_EQ(r.ok(), c.ok) << c.a.to_string();
    if (c.ok) {
      EXPECT_EQ(saved_address(p.id), c.a.to_string());
    } else {
      EXPECT_EQ(r.error(), KelmError::InvalidAddress) << c.a.to_string();
    }
  }
  // The last one replaced the earlier ones.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM settings WHERE key LIKE 'peer_address:%'"), "1");
  // The last saved address is the one trusted() reports for the device.
  EXPECT_EQ(db.trusted()->at(0).address, addr(192, 168, 1, 20, 38421));
}

TEST_F(Operations, SetEndpointNeedsATrustedUnblockedDevice) {
  auto unknown = peer(1), blocked = peer(2);
  ASSERT_TRUE(db.trust(blocked.id, "B", blocked.key).ok());
  ASSERT_TRUE(db.block(blocked.id).ok());
  for (const auto& id : {unknown.id, blocked.id}) {
    // Both an id with no row and a blocked device give InvalidState, and no address is saved for
    // either.
    EXPECT_EQ(db.set_endpoint(id, addr(192, 168, 1, 2, 38421)).error(), KelmError::InvalidState);
    EXPECT_EQ(saved_address(id), "<none>");
  }
}

TEST_F(Operations, BlockDropsTheAddressAndMarksTheRow) {
  auto p = peer(1);
  ASSERT_TRUE(db.trust(p.id, "P", p.key).ok());
  ASSERT_TRUE(db.set_endpoint(p.id, addr(10, 0, 0, 2, 38421)).ok());
  // Blocking deletes the saved address and sets blocked, leaving auto_connect at 1, hence "10"
  // below.
  ASSERT_TRUE(db.block(p.id).ok());
  EXPECT_EQ(saved_address(p.id), "<none>");
  EXPECT_EQ(raw.scalar("SELECT blocked || auto_connect FROM trusted_devices"), "10");
  auto list = db.trusted();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->at(0).blocked);
  EXPECT_EQ(db.set_endpoint(p.id, addr(10, 0, 0, 2, 38421)).error(), KelmError::InvalidState);
  EXPECT_TRUE(db.block(peer(9).id).ok());  // unknown id: nothing to do
}

TEST_F(Operations, ForgetRemovesEverythingAndEndsABlock) {
  auto p = peer(1);
  ASSERT_TRUE(db.trust(p.id, "P", p.key).ok());
  ASSERT_TRUE(db.set_endpoint(p.id, addr(10, 0, 0, 2, 38421)).ok());
  ASSERT_TRUE(db.block(p.id).ok());
  // forget removes the row and its address, which also ends the block. The next trust starts a
  // fresh row with blocked 0 and auto_connect 1.
  ASSERT_TRUE(db.forget(p.id).ok());
  EXPECT_TRUE(db.trusted()->empty());
  EXPECT_EQ(saved_address(p.id), "<none>");
  ASSERT_TRUE(db.trust(p.id, "P again", p.key).ok());
  EXPECT_EQ(raw.scalar("SELECT device_name || blocked || auto_connect FROM trusted_devices"), "P again01");
  // Forgetting an id that has no row still succeeds.
  EXPECT_TRUE(db.forget(peer(9).id).ok());
}

TEST_F(Operations, BlockAndForgetChangeNothingWhenTheirSecondStatementFails) {
  auto p = peer(1);
  ASSERT_TRUE(db.trust(p.id, "P", p.key).ok());
  ASSERT_TRUE(db.set_endpoint(p.id, addr(10, 0, 0, 2, 38421)).ok());
  // The triggers abort only the trusted_devices step, which comes after the address delete. The
  // unchanged rows and the saved address show that each operation undoes its first statement when
  // the second fails.
  raw.exec(
      "CREATE TRIGGER no_update BEFORE UPDATE ON trusted_devices BEGIN SELECT RAISE(ABORT,'no'); END;"
      "CREATE TRIGGER no_delete BEFORE DELETE ON trusted_devices BEGIN SELECT RAISE(ABORT,'no'); END;");
  auto before = all_rows();
  EXPECT_EQ(db.block(p.id).error(), KelmError::SettingsStorage);
  EXPECT_EQ(all_rows(), before);
  EXPECT_EQ(db.forget(p.id).error(), KelmError::SettingsStorage);
  EXPECT_EQ(all_rows(), before);
  EXPECT_EQ(saved_address(p.id), "10.0.0.2:38421");
  raw.exec("DROP TRIGGER no_update; DROP TRIGGER no_delete;");
  // With the triggers dropped, block_or_forget with true sets blocked and with false removes the
  // row.
  EXPECT_TRUE(kelm::database::block_or_forget(db, p.id, true).ok());
  EXPECT_EQ(raw.scalar("SELECT blocked FROM trusted_devices"), "1");
  EXPECT_TRUE(kelm::database::block_or_forget(db, p.id, false).ok());
  EXPECT_TRUE(db.trusted()->empty());
}

TEST_F(Operations, FailedAddressDeleteStopsBlock) {
  auto p = peer(1);
  ASSERT_TRUE(db.trust(p.id, "P", p.key).ok());
  // This trigger makes the address delete, block's first step, fail.
  raw.exec("CREATE TRIGGER no_delete BEFORE DELETE ON settings BEGIN SELECT RAISE(ABORT,'no'); END;");
  ASSERT_TRUE(db.set_endpoint(p.id, addr(10, 0, 0, 2, 38421)).ok());
  EXPECT_EQ(db.block(p.id).error(), KelmError::SettingsStorage);
  // blocked is still 0, so block stopped before updating the row.
  EXPECT_EQ(raw.scalar("SELECT blocked FROM trusted_devices"), "0");
}

// ---- trust check and session-side operations ----

TEST_F(Operations, TrustCheck) {
  auto t = peer(1), b = peer(2), unknown = peer(3);
  ASSERT_TRUE(db.trust(t.id, "T", t.key).ok());
  ASSERT_TRUE(db.trust(b.id, "B", b.key).ok());
  ASSERT_TRUE(db.block(b.id).ok());
  auto other_key = peer(4).key;
  struct Case {
    const char* label;
    std::string id;
    std::vector<std::uint8_t> key;
    kelm::error::Result<TrustCheck> expected;
  };
  auto short_key = t.key;
  short_key.pop_back();
  // An unknown id is a result, not_trusted. A blocked id, or a known id with a different or
  // shorter key, is the error IdentityUnverified. Ids match exactly, so the uppercased id of a
  // trusted device finds no row.
  const std::vector<Case> cases = {
      {"trusted", t.id, t.key, TrustCheck::trusted},
      {"unknown", unknown.id, unknown.key, TrustCheck::not_trusted},
      {"blocked", b.id, b.key, KelmError::IdentityUnverified},
      {"another key", t.id, other_key, KelmError::IdentityUnverified},
      {"shorter key", t.id, short_key, KelmError::IdentityUnverified},
      {"id differs in case",
       [&] {
         std::string s = t.id;
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(),
       t.key, TrustCheck::not_trusted},
  };
  for (const auto& c : cases) EXPECT_EQ(kelm::database::check_trust(db, c.id, c.key), c.expected) << c.label;
}

TEST_F(Operations, TrustAfterCancellationWritesNothing) {
  auto p = peer(1);
  bool cancelled = true;
  // While the callback returns true, the call fails with InvalidState and writes no row; once it
  // returns false, the same call trusts the device.
  auto r = kelm::database::trust_unless_cancelled(
      db, [&] { return cancelled; }, p.id, "P", p.key);
  EXPECT_EQ(r.error(), KelmError::InvalidState);
  EXPECT_TRUE(db.trusted()->empty());
  cancelled = false;
  EXPECT_TRUE(kelm::database::trust_unless_cancelled(
                  db, [&] { return cancelled; }, p.id, "P", p.key)
                  .ok());
  EXPECT_EQ(db.trusted()->size(), 1u);
}

TEST(SocketAddressV4Text, ParseAndFormat) {
  EXPECT_EQ(SocketAddressV4::parse("192.168.1.20:38421"), addr(192, 168, 1, 20, 38421));
  EXPECT_EQ(SocketAddressV4::parse("0.0.0.0:0"), addr(0, 0, 0, 0, 0));
  EXPECT_EQ(addr(10, 0, 0, 1, 80).to_string(), "10.0.0.1:80");
  for (const char* bad : {"", ":", "1.2.3:4", "1.2.3.4.5:6", "1.2.3.256:1", "1.2.3.4:", "1.2.3.4:x", " 1.2.3.4:5",
                          "1.2.3.4:5 ", "1.2.3.4:+5", "01.2.3.4:5", "1..3.4:5", "1.2.3.4:70000"})
    EXPECT_FALSE(SocketAddressV4::parse(bad)) << bad;
}

}  // namespace
