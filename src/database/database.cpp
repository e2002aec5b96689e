/*
 * Holds the single SQLite connection to the store and the queries on it. open checks the file's
 * user_version and runs the schema script on a fresh file. The methods then read and write the
 * identity, trusted_devices and settings tables. The settings table is a key/value table: it holds
 * the JSON preferences, the sharing switch and one peer_address row per saved peer address, and
 * trusted() joins those rows back to each device. Writes that touch several rows run in a
 * sqlite::Transaction, and SQLite failures map to KelmError::SettingsStorage.
 */
#include "database/database.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "database/sqlite.hpp"

namespace kelm::database {

using error::KelmError;
using platform::ip::SocketAddressV4;
using sqlite::Statement;

namespace {

// With SQLITE_OPEN_NOMUTEX, SQLite does not serialize calls on this connection, so it must not be
// used from two threads at once.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// The version 1 schema, run as one script. The last statement sets user_version, so the next open
// treats the file as current. The singleton column is limited to 1, so the identity table holds at
// most one row, and every public key must be exactly 32 bytes.
constexpr const char* kSchema =
    "CREATE TABLE identity("
    "singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    "installation_id TEXT NOT NULL UNIQUE,"
    "device_id TEXT NOT NULL UNIQUE,"
    "device_name TEXT NOT NULL,"
    "public_key BLOB NOT NULL CHECK(length(public_key)=32),"
    "protected_private_key BLOB NOT NULL,"
    "created_at INTEGER NOT NULL);"
    "CREATE TABLE trusted_devices("
    "device_id TEXT PRIMARY KEY,"
    "device_name TEXT NOT NULL,"
    "public_key BLOB NOT NULL CHECK(length(public_key)=32),"
    "first_paired_at INTEGER NOT NULL,"
    "last_seen_at INTEGER NOT NULL,"
    "auto_connect INTEGER NOT NULL DEFAULT 1 CHECK(auto_connect IN (0,1)),"
    "blocked INTEGER NOT NULL DEFAULT 0 CHECK(blocked IN (0,1)));"
    "CREATE TABLE settings("
    "key TEXT PRIMARY KEY,"
    "value TEXT NOT NULL);"
    "PRAGMA user_version=1;";

constexpr std::string_view kPeerAddressPrefix = "peer_address:";

// For example, device "abc" gets the key "peer_address:abc". trusted() builds the same key in SQL,
// so the two must stay in step.
std::string peer_address_key(std::string_view device_id) {
  return std::string(kPeerAddressPrefix) + std::string(device_id);
}

}  // namespace

// ---- Database ----

void Database::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Database::Database(std::unique_ptr<sqlite3, Closer> db) noexcept : db_(std::move(db)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

error::Result<Database> Database::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // An embedded NUL would cut the path short at c_str() and open a different file, so such a path
  // is refused.
  if (native.find('\0') != std::string::npos) return KelmError::SettingsStorage;

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &raw, kOpenFlags, nullptr);
  // The handle is owned at once, because sqlite3_open_v2 can hand back a handle even when it
  // fails, and that handle still needs closing.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK || !db) return KelmError::SettingsStorage;
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK) return KelmError::SettingsStorage;

  // A new, empty file reports user_version 0, which leads to schema creation below.
  std::int64_t version = 0;
  {
    Statement st(db.get(), "PRAGMA user_version");
    if (!st.ok() || st.step() != SQLITE_ROW || !st.column_int(0, version)) return KelmError::SettingsStorage;
  }
  // Nothing has been written yet, so a newer file stays exactly as it was.
  if (version < 0 || version > std::numeric_limits<std::uint32_t>::max() || version > kSchemaVersion)
    return KelmError::SettingsStorage;

  // Runs on every open: foreign_keys is a per-connection setting, so it must be switched on each
  // time.
  if (!sqlite::exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;")) return KelmError::SettingsStorage;
  // The checks above leave only 0 or 1 here, so only version 0 reaches the schema script.
  if (version == kSchemaVersion) return Database(std::move(db));

  sqlite::Transaction tx(db.get());
  if (!tx.begin()) return KelmError::SettingsStorage;
  if (!sqlite::exec(db.get(), kSchema)) return KelmError::SettingsStorage;  // rolled back by tx
  if (!tx.commit()) return KelmError::SettingsStorage;
  return Database(std::move(db));
}

// A missing row gives the default Settings. A row whose text is not valid settings is an error; it
// is neither repaired nor replaced.
error::Result<Settings> Database::settings() {
  Statement st(db_.get(), "SELECT value FROM settings WHERE key='desktop_preferences'");
  if (!st.ok()) return KelmError::SettingsStorage;
  int rc = st.step();
  if (rc == SQLITE_DONE) return Settings{};
  std::string text;
  if (rc != SQLITE_ROW || !st.column_text(0, text)) return KelmError::SettingsStorage;
  auto s = read_stored_settings(text);
  if (!s) return KelmError::SettingsStorage;
  return *s;
}

// Upsert on the primary key: the first call inserts the row and later calls overwrite its value,
// so there is only ever one desktop_preferences row.
error::Status Database::set_settings(const Settings& settings) {
  std::string json = write_settings(settings);
  bool ok = sqlite::run(db_.get(),
                        "INSERT INTO settings(key,value) VALUES ('desktop_preferences',?1) ON CONFLICT(key) DO "
                        "UPDATE SET value=excluded.value",
                        [&](Statement& st) { return st.bind_text(1, json); });
  if (!ok) return KelmError::SettingsStorage;
  return error::success();
}

error::Result<bool> Database::sync_enabled() {
  Statement st(db_.get(), "SELECT value FROM settings WHERE key='clipboard_sync'");
  if (!st.ok()) return KelmError::SettingsStorage;
  int rc = st.step();
  // A missing row means sharing is off, and any stored text other than exactly "true" also reads
  // as off.
  if (rc == SQLITE_DONE) return false;
  std::string text;
  if (rc != SQLITE_ROW || !st.column_text(0, text)) return KelmError::SettingsStorage;
  return text == "true";
}

error::Status Database::set_sync(bool enabled) {
  bool ok = sqlite::run(db_.get(),
                        "INSERT INTO settings(key,value) VALUES ('clipboard_sync',?1) ON CONFLICT(key) DO UPDATE "
                        "SET value=excluded.value",
                        [&](Statement& st) { return st.bind_text(1, enabled ? "true" : "false"); });
  if (!ok) return KelmError::SettingsStorage;
  return error::success();
}

error::Result<std::vector<TrustedDevice>> Database::trusted() {
  // The correlated subquery fetches each device's peer_address value in the same pass. When no
  // address is saved it yields NULL, which is read as an empty optional.
  Statement st(db_.get(),
               "SELECT device_id,device_name,public_key,blocked,(SELECT value FROM settings WHERE "
               "key='peer_address:' || trusted_devices.device_id) FROM trusted_devices");
  if (!st.ok()) return KelmError::SettingsStorage;
  std::vector<TrustedDevice> out;
  for (;;) {
    int rc = st.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return KelmError::SettingsStorage;
    TrustedDevice d;
    std::int64_t blocked = 0;
    std::optional<std::string> saved;
    if (!st.column_text(0, d.device_id) || !st.column_text(1, d.device_name) || !st.column_blob(2, d.public_key) ||
        !st.column_int(3, blocked) || !st.column_optional_text(4, saved))
      return KelmError::SettingsStorage;
    d.blocked = blocked != 0;
    if (saved) {
      // An unusable saved address is simply not offered; it is not an error.
      auto addr = SocketAddressV4::parse(*saved);
      // The same rule set_endpoint applies on saving: the address must parse, be private and have
      // a nonzero port.
      if (addr && addr->is_private() && addr->port != 0) d.address = *addr;
    }
    out.push_back(std::move(d));
  }
  return out;
}

error::Status Database::trust(std::string_view device_id, std::string_view device_name,
                              std::span<const std::uint8_t> public_key) {
  // Both checks run before any write. The key must be 32 bytes and must derive to device_id, so an
  // id cannot be recorded with another device's key.
  KELM_TRY(security::identity::validate_name(device_name));
  if (public_key.size() != 32 || security::identity::device_id(public_key) != device_id)
    return KelmError::IdentityUnverified;

  // The lookup and the write share one transaction and commit together; an early return skips the
  // commit.
  sqlite::Transaction tx(db_.get());
  if (!tx.begin()) return KelmError::SettingsStorage;
  bool exists = false;
  {
    Statement st(db_.get(), "SELECT public_key,blocked FROM trusted_devices WHERE device_id=?1");
    if (!st.bind_text(1, device_id)) return KelmError::SettingsStorage;
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      std::vector<std::uint8_t> stored;
      std::int64_t blocked = 0;
      if (!st.column_blob(0, stored) || !st.column_int(1, blocked)) return KelmError::SettingsStorage;
      // A known device can only be confirmed again with the same key. A different key or a blocked
      // flag is refused, so pairing again never replaces a key or lifts a block.
      if (stored.size() != 32 || !std::equal(stored.begin(), stored.end(), public_key.begin()) || blocked != 0)
        return KelmError::IdentityUnverified;
      exists = true;
    } else if (rc != SQLITE_DONE) {
      return KelmError::SettingsStorage;
    }
  }
  bool ok;
  if (exists) {
    // For a known device only the name and last_seen_at change; the key, first_paired_at and
    // auto_connect are kept.
    ok = sqlite::run(db_.get(), "UPDATE trusted_devices SET device_name=?2,last_seen_at=unixepoch() WHERE device_id=?1",
                     [&](Statement& st) { return st.bind_text(1, device_id) && st.bind_text(2, device_name); });
  } else {
    // For a new device both timestamps are the current Unix time, and auto_connect and blocked
    // take their column defaults, 1 and 0.
    ok = sqlite::run(db_.get(),
                     "INSERT INTO trusted_devices(device_id,device_name,public_key,first_paired_at,last_seen_at) "
                     "VALUES (?1,?2,?3,unixepoch(),unixepoch())",
                     [&](Statement& st) {
                       return st.bind_text(1, device_id) && st.bind_text(2, device_name) && st.bind_blob(3, public_key);
                     });
  }
  if (!ok || !tx.commit()) return KelmError::SettingsStorage;
  return error::success();
}

namespace {

// Drops the saved address, then runs the second statement, both or neither.
error::Status remove_address_then(sqlite3* db, std::string_view device_id, const char* second) {
  std::string key = peer_address_key(device_id);
  sqlite::Transaction tx(db);
  if (!tx.begin()) return KelmError::SettingsStorage;
  if (!sqlite::run(db, "DELETE FROM settings WHERE key=?1", [&](Statement& st) { return st.bind_text(1, key); }))
    return KelmError::SettingsStorage;
  // The second statement binds device_id as ?1; both callers pass statements with only that one
  // parameter.
  if (!sqlite::run(db, second, [&](Statement& st) { return st.bind_text(1, device_id); }))
    return KelmError::SettingsStorage;
  if (!tx.commit()) return KelmError::SettingsStorage;
  return error::success();
}

}  // namespace

// The row is kept, so trust(), check_trust and set_endpoint go on refusing this id afterwards.
error::Status Database::block(std::string_view device_id) {
  return remove_address_then(db_.get(), device_id,
                             "UPDATE trusted_devices SET blocked=1,auto_connect=0 WHERE device_id=?1");
}

// Deleting the row lets a later trust() record the device as new. An unknown id is not an error,
// because both statements simply change no rows.
error::Status Database::forget(std::string_view device_id) {
  return remove_address_then(db_.get(), device_id, "DELETE FROM trusted_devices WHERE device_id=?1");
}

error::Status Database::set_endpoint(std::string_view device_id, const SocketAddressV4& address) {
  if (!address.is_private() || address.port == 0) return KelmError::InvalidAddress;
  std::string key = peer_address_key(device_id);
  std::string value = address.to_string();
  // The SELECT yields a row only when device_id is trusted and not blocked; otherwise nothing is
  // inserted or updated.
  bool ok = sqlite::run(
      db_.get(),
      "INSERT INTO settings(key,value) SELECT ?1,?2 WHERE EXISTS(SELECT 1 FROM trusted_devices "
      "WHERE device_id=?3 AND blocked=0) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      [&](Statement& st) { return st.bind_text(1, key) && st.bind_text(2, value) && st.bind_text(3, device_id); });
  if (!ok) return KelmError::SettingsStorage;
  // Counts the rows the last statement changed. That is 1 for a new address or an overwritten one,
  // and 0 when the device is unknown or blocked, which is reported as InvalidState.
  if (sqlite3_changes(db_.get()) != 1) return KelmError::InvalidState;
  return error::success();
}

// ---- store operations ----

error::Result<TrustCheck> check_trust(Database& db, std::string_view device_id,
                                      std::span<const std::uint8_t> public_key) {
  // Loads every trusted device and searches them in memory; a storage failure is passed on
  // unchanged.
  auto devices = db.trusted();
  if (!devices) return devices.error();
  auto it =
      std::find_if(devices->begin(), devices->end(), [&](const TrustedDevice& d) { return d.device_id == device_id; });
  if (it == devices->end()) return TrustCheck::not_trusted;
  if (it->blocked) return KelmError::IdentityUnverified;
  // The four-iterator std::equal also fails when the lengths differ, so a key of any other size is
  // refused.
  if (!std::equal(it->public_key.begin(), it->public_key.end(), public_key.begin(), public_key.end()))
    return KelmError::IdentityUnverified;
  return TrustCheck::trusted;
}

error::Status block_or_forget(Database& db, std::string_view device_id, bool block) {
  return block ? db.block(device_id) : db.forget(device_id);
}

}  // namespace kelm::database
