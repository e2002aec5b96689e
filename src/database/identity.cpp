/*
 * Loads this installation's identity from the one-row identity table, or makes a new identity when
 * the table is empty. A found row is passed to identity::restore together with the keychain.
 * Otherwise, generate makes an identity under default_name, and protect hands its private key to
 * the keychain and returns a reference. The identity's public fields and that reference are then
 * inserted as row 1.
 */
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "platform/keychain/keychain.hpp"

namespace kelm::database {

using error::KelmError;
using sqlite::Statement;
namespace identity = security::identity;

error::Result<identity::Identity> Database::identity(std::string_view default_name,
                                                     platform::keychain::Keychain& keychain) {
  identity::StoredIdentity stored;
  bool found = false;
  {
    Statement st(db_.get(),
                 "SELECT installation_id,device_id,device_name,public_key,protected_private_key FROM identity "
                 "WHERE singleton=1");
    if (!st.ok()) return KelmError::SettingsStorage;
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      // The protected_private_key column is read into stored.reference.
      if (!st.column_text(0, stored.installation_id) || !st.column_text(1, stored.device_id) ||
          !st.column_text(2, stored.device_name) || !st.column_blob(3, stored.public_key) ||
          !st.column_blob(4, stored.reference))
        return KelmError::SettingsStorage;
      found = true;
    } else if (rc != SQLITE_DONE) {
      return KelmError::SettingsStorage;
    }
  }
  // An existing row is only ever verified: a failure never makes a new identity over it.
  if (found) return identity::restore(stored, keychain);

  // Reached only when the table has no row, as on a first start; this is the only place
  // default_name is used.
  auto made = identity::generate(default_name);
  if (!made) return made.error();
  auto reference = identity::protect(made->private_key.bytes, keychain);
  if (!reference) return reference.error();
  // A failed insert leaves the keychain item behind; the next start makes a new one.
  bool ok = sqlite::run(db_.get(), "INSERT INTO identity VALUES (1,?1,?2,?3,?4,?5,unixepoch())", [&](Statement& st) {
    return st.bind_text(1, made->installation_id) && st.bind_text(2, made->device_id) &&
           st.bind_text(3, made->device_name) && st.bind_blob(4, made->public_key) && st.bind_blob(5, *reference);
  });
  if (!ok) return KelmError::SettingsStorage;
  return std::move(made).value();
}

}  // namespace kelm::database
