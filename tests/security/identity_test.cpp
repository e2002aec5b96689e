/*
 * Tests the device identity functions against an in-memory keychain and a hand-written one.
 * validate_name accepts or rejects display names, and device_id derives a fixed-length text id
 * from a public key. generate builds an Identity from a fresh UUID and X25519 key pair. protect
 * stores a private key in the keychain and returns a reference made of kReferencePrefix plus a new
 * account UUID. restore reads the key back and checks it against the stored row; make_stored
 * chains generate and protect to build that row, which each restore test then spoils.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/system/uuid.hpp"
#include "security/identity/identity.hpp"

using namespace kelm::security::identity;
using kelm::error::KelmError;
using kelm::platform::keychain::CopyResult;
using kelm::platform::keychain::ItemStatus;
using kelm::platform::keychain::Keychain;
using kelm::platform::keychain::MemoryKeychain;
namespace crypto = kelm::platform::crypto;

namespace {

// Concatenates n copies, so a multi-byte unit gives n times its byte length while the scalar count
// stays n.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

struct NameCase {
  const char* label;
  std::string name;
  bool valid;
};

TEST(ValidateName, Table) {
  // The 80 limit counts Unicode scalar values, not bytes: 80 four-byte emoji (320 bytes) pass, 81
  // fail. C0, DEL and C1 controls fail anywhere. A name made only of whitespace fails, including
  // no-break, ideographic and line-separator spaces, yet the same spaces around visible text pass.
  // Malformed UTF-8 fails: stray, truncated, overlong, surrogate, or above U+10FFFF.
  const std::vector<NameCase> cases = {
      {"empty", "", false},
      {"three spaces", "   ", false},
      {"letter between spaces", " a ", true},
      {"plain", "Office Mac", true},
      {"80 ascii", repeat("a", 80), true},
      {"81 ascii", repeat("a", 81), false},
      {"80 astral scalars", repeat("\U0001F600", 80), true},
      {"81 astral scalars", repeat("\U0001F600", 81), false},
      {"80 two-byte scalars", repeat("\u00e9", 80), true},
      {"tab inside", "a\tb", false},
      {"newline at end", "ab\n", false},
      {"NUL inside", std::string("a\0b", 3), false},
      {"DEL", "a\x7f", false},
      {"U+0085", "a\u0085b", false},
      {"U+009F", "\u009fa", false},
      {"U+00A0 inside", "a\u00a0b", true},
      {"only no-break spaces", "\u00a0\u00a0", false},
      {"only ideographic space and line separator", "\u3000\u2028", false},
      {"ideographic space around text", "\u3000\u540d\u3000", true},
      {"invalid byte", "a\xff", false},
      {"truncated sequence", "a\xc3", false},
      {"overlong slash", "\xc0\xaf", false},
      {"encoded surrogate", "a\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    auto r = validate_name(c.name);
    EXPECT_EQ(r.ok(), c.valid) << c.label;
    if (!r.ok()) {
      // Every rejection maps to this one error code, whatever the reason.
      EXPECT_EQ(r.error(), KelmError::UnsupportedMessage) << c.label;
    }
  }
}

TEST(DeviceId, FixedFormAndValue) {
  // Two fixed 32-byte keys: all zeros, and the counting bytes 0 through 31.
  std::vector<std::uint8_t> zeros(32, 0), counting(32);
  std::iota(counting.begin(), counting.end(), 0);
  // These pin the label: changing it would make every peer reject this device.
  EXPECT_EQ(device_id(zeros), "bm_38c90106dcd40f3f7fd49e426a1ac0e80cd91005cb4f59b4470a747100f8ca61");
  EXPECT_EQ(device_id(counting), "bm_9a58b34142a183941c419f69a2cae728c6ee490ed9e771b308d5368673978853");
  // The id is a pure function of the key: equal keys give equal text, different keys give
  // different text, and the length is kDeviceIdLength.
  EXPECT_EQ(device_id(counting).size(), kDeviceIdLength);
  EXPECT_EQ(device_id(counting), device_id(counting));
  EXPECT_NE(device_id(zeros), device_id(counting));
}

TEST(Generate, MakesAConsistentIdentityAndKeepsTheNameUnchanged) {
  // Surrounding spaces are kept verbatim in device_name; validation rejects names but never trims
  // them.
  auto r = generate("  Desk  ");
  ASSERT_TRUE(r.ok());
  const Identity& id = *r;
  EXPECT_EQ(id.device_name, "  Desk  ");
  // The installation id is a 36-character lower-case UUID in 8-4-4-4-12 form. Index 14 is the
  // version digit, which must be 4 for a random UUID.
  EXPECT_EQ(id.installation_id.size(), 36u);
  EXPECT_TRUE(kelm::platform::system::parse_uuid(id.installation_id));
  EXPECT_EQ(id.installation_id, [&] {
    std::string s = id.installation_id;
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
  }());
  EXPECT_EQ(id.installation_id[14], '4');
  // device_id must match public_key, and public_key must be the X25519 public key derived from
  // private_key. These are the same relations restore checks later.
  EXPECT_EQ(id.device_id, device_id(id.public_key));
  auto pub = crypto::x25519_public(id.private_key.bytes);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, id.public_key);

  // A second call shares nothing with the first: both the key pair and the installation id are
  // fresh.
  auto other = generate("Desk");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->public_key, id.public_key);
  EXPECT_NE(other->installation_id, id.installation_id);
}

TEST(Generate, InvalidNameIsError8) {
  for (const char* name : {"", "   ", "a\tb"}) EXPECT_EQ(generate(name).error(), KelmError::UnsupportedMessage);
}

// A keychain whose add always reports an existing item, for the update path.
class DuplicateOnAdd : public Keychain {
 public:
  // The value update returns; set it to failed to test what protect does when the update also
  // fails.
  ItemStatus update_result = ItemStatus::ok;
  int updates = 0;
  std::string updated_account;
  std::vector<std::uint8_t> updated_data;
  // Every add reports duplicate_item, which sends protect down its update path.
  ItemStatus add(std::string_view, std::string_view, std::span<const std::uint8_t>) override {
    return ItemStatus::duplicate_item;
  }
  // Counts the calls, keeps the account and data protect tried to update, and checks the service
  // name it used.
  ItemStatus update(std::string_view service, std::string_view account, std::span<const std::uint8_t> d) override {
    ++updates;
    EXPECT_EQ(service, kKeychainService);
    updated_account = account;
    updated_data.assign(d.begin(), d.end());
    return update_result;
  }
  // No copy is needed in these tests, so it answers with a default CopyResult.
  CopyResult copy(std::string_view, std::string_view) override { return {}; }
};

TEST(Protect, WritesANewItemAndReturnsItsReference) {
  MemoryKeychain kc;
  crypto::Key32 key{};
  key.fill(0x42);
  auto ref = protect(key, kc);
  ASSERT_TRUE(ref.ok());
  std::string text(ref->begin(), ref->end());
  // 52 bytes: the 16-byte kReferencePrefix followed by a 36-character UUID that serves as the
  // keychain account.
  ASSERT_EQ(text.size(), 52u);
  ASSERT_EQ(text.substr(0, 16), kReferencePrefix);
  std::string account = text.substr(16);
  EXPECT_TRUE(kelm::platform::system::parse_uuid(account));
  // The key sits under kKeychainService and that account, byte for byte.
  auto item = kc.copy(kKeychainService, account);
  ASSERT_EQ(item.status, ItemStatus::ok);
  EXPECT_TRUE(std::equal(item.data.bytes().begin(), item.data.bytes().end(), key.begin(), key.end()));

  auto second = protect(key, kc);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *ref);  // a new account every time
}

TEST(Protect, DuplicateItemIsUpdated) {
  DuplicateOnAdd kc;
  crypto::Key32 key{};
  key.fill(7);
  auto ref = protect(key, kc);
  ASSERT_TRUE(ref.ok());
  // After the refused add there is exactly one update, under the same account the returned
  // reference names.
  EXPECT_EQ(kc.updates, 1);
  EXPECT_EQ(std::string(ref->begin() + 16, ref->end()), kc.updated_account);
  EXPECT_TRUE(std::equal(kc.updated_data.begin(), kc.updated_data.end(), key.begin(), key.end()));

  // When the update fails as well, protect returns IdentityUnverified instead of a reference.
  kc.update_result = ItemStatus::failed;
  EXPECT_EQ(protect(key, kc).error(), KelmError::IdentityUnverified);
}

TEST(Protect, KeychainFailureIsError7) {
  MemoryKeychain kc;
  // fail_add makes the in-memory keychain refuse add; protect reports that as IdentityUnverified
  // too.
  kc.fail_add(true);
  EXPECT_EQ(protect(crypto::Key32{}, kc).error(), KelmError::IdentityUnverified);
}

// ---- restore ----

struct Stored {
  // The generated identity, the row as it would be stored, and the account cut from the reference.
  Identity id;
  StoredIdentity row;
  std::string account;
};

Stored make_stored(MemoryKeychain& kc, std::string name = "Desk") {
  // Generates an identity, stores its private key in kc and builds the matching row. Left
  // untouched, this row restores, as the next test shows.
  Stored s{*generate(name), {}, {}};
  auto ref = protect(s.id.private_key.bytes, kc);
  EXPECT_TRUE(ref.ok());
  s.row = {s.id.installation_id, s.id.device_id, s.id.device_name,
           std::vector<std::uint8_t>(s.id.public_key.begin(), s.id.public_key.end()), *ref};
  // The account is everything after the 16-byte prefix.
  s.account = std::string(ref->begin() + 16, ref->end());
  return s;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Restore, ReturnsTheStoredIdentityWithItsKey) {
  MemoryKeychain kc;
  auto s = make_stored(kc);
  auto r = restore(s.row, kc);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->installation_id, s.id.installation_id);
  EXPECT_EQ(r->device_id, s.id.device_id);
  EXPECT_EQ(r->device_name, s.id.device_name);
  EXPECT_EQ(r->public_key, s.id.public_key);
  EXPECT_EQ(r->private_key.bytes, s.id.private_key.bytes);
}

TEST(Restore, ReferenceFormFailuresNeverTouchTheKeychain) {
  // Each reference is rejected by its form alone: a non-UUID account, a prefix with nothing after
  // it, a truncated or different prefix, bytes that are not UTF-8, or no bytes at all.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> refs = {
      {"not a uuid", bytes("mac-keychain-v1:not-a-uuid")},
      {"prefix only", bytes("mac-keychain-v1:")},
      {"short", bytes("mac-keychain")},
      {"wrong prefix", bytes("mac-keychain-v2:123e4567-e89b-42d3-a456-426614174000")},
      {"invalid utf-8", {'m', 'a', 'c', 0xff}},
      {"empty", {}},
  };
  for (const auto& [label, ref] : refs) {
    MemoryKeychain kc;
    auto s = make_stored(kc);
    // The copy count is read before and compared after, proving restore made no keychain lookup.
    int before = kc.counts().copy;
    s.row.reference = ref;
    EXPECT_EQ(restore(s.row, kc).error(), KelmError::IdentityUnverified) << label;
    EXPECT_EQ(kc.counts().copy, before) << label;
  }
}

TEST(Restore, AccountIsLookedUpExactlyAsStored) {
  // Upper-case, unhyphenated, braced and URN spellings of one UUID.
  const std::vector<std::string> forms = {
      "123E4567-E89B-42D3-A456-426614174000",
      "123e4567e89b42d3a456426614174000",
      "{123e4567-e89b-42d3-a456-426614174000}",
      "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
  };
  for (const auto& account : forms) {
    MemoryKeychain kc;
    auto s = make_stored(kc);
    s.row.reference = bytes(std::string(kReferencePrefix) + account);
    // Only under the stored spelling; the canonical form must not be tried.
    kc.put(kKeychainService, "123e4567-e89b-42d3-a456-426614174000", std::vector<std::uint8_t>(32, 9));
    // With a key only under the canonical spelling, restore fails. Once the real key is under the
    // exact stored spelling, it succeeds, so the account is never normalised before lookup.
    EXPECT_EQ(restore(s.row, kc).error(), KelmError::IdentityUnverified) << account;
    kc.put(kKeychainService, account, s.id.private_key.bytes);
    EXPECT_TRUE(restore(s.row, kc).ok()) << account;
  }
}

TEST(Restore, VerificationFailuresAreError7) {
  struct Case {
    const char* label;
    std::function<void(Stored&, MemoryKeychain&)> spoil;
    KelmError expected = KelmError::IdentityUnverified;
  };
  // Each case spoils one thing after make_stored. All but the invalid name expect
  // IdentityUnverified, the default in Case.
  const std::vector<Case> cases = {
      {"no item",
       [](Stored& s, MemoryKeychain& kc) {
         // A fresh UUID is well formed but has no keychain item.
         s.row.reference = bytes(std::string(kReferencePrefix) + kelm::platform::system::new_uuid());
       }},
      {"keychain refuses", [](Stored&, MemoryKeychain& kc) { kc.fail_copy(true); }},
      {"31-byte data",
       [](Stored& s, MemoryKeychain& kc) { kc.put(kKeychainService, s.account, std::vector<std::uint8_t>(31, 1)); }},
      {"33-byte data",
       [](Stored& s, MemoryKeychain& kc) {
         // The real 32 bytes plus a trailing zero: a correct prefix does not excuse the wrong
         // length.
         std::vector<std::uint8_t> d(s.id.private_key.bytes.begin(), s.id.private_key.bytes.end());
         d.push_back(0);
         kc.put(kKeychainService, s.account, d);
       }},
      {"31-byte public key", [](Stored& s, MemoryKeychain&) { s.row.public_key.pop_back(); }},
      {"device id of another key",
       [](Stored& s, MemoryKeychain&) { s.row.device_id = device_id(std::vector<std::uint8_t>(32, 5)); }},
      {"upper-case device id",
       [](Stored& s, MemoryKeychain&) {
         // The device id comparison is case-sensitive, so an upper-cased copy of the correct id
         // fails.
         std::transform(s.row.device_id.begin(), s.row.device_id.end(), s.row.device_id.begin(), ::toupper);
       }},
      {"key of another identity",
       [](Stored& s, MemoryKeychain& kc) {
         // A valid key that does not pair with the row's public key.
         auto other = *generate("x");
         kc.put(kKeychainService, s.account, other.private_key.bytes);
       }},
      {"invalid stored name", [](Stored& s, MemoryKeychain&) { s.row.device_name = "bad\tname"; },
       KelmError::UnsupportedMessage},
  };
  for (const auto& c : cases) {
    MemoryKeychain kc;
    auto s = make_stored(kc);
    c.spoil(s, kc);
    auto r = restore(s.row, kc);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), c.expected) << c.label;
  }
}

TEST(Restore, KeyPairIsCheckedBeforeTheName) {
  MemoryKeychain kc;
  auto s = make_stored(kc);
  // With both an empty name and a mismatched device id, the result is IdentityUnverified rather
  // than UnsupportedMessage. This shows the key and id checks run before name validation.
  s.row.device_name = "";
  s.row.device_id = device_id(std::vector<std::uint8_t>(32, 5));
  EXPECT_EQ(restore(s.row, kc).error(), KelmError::IdentityUnverified);
}

}  // namespace
