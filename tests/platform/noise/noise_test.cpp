/*
 * Checks a Noise handshake and transport layer against published test vectors and against
 * hand-built failure cases. Each test builds two HandshakeState objects with make and drives
 * write_message and read_message in turn, initiator first, until is_finished. It then turns each
 * side into a Transport with into_transport and exchanges encrypt and decrypt traffic. Every
 * refusal is expected to carry the one error kind IdentityUnverified: wrong turn, tampered or
 * truncated bytes, low-order keys, replays, size limits and nonce exhaustion. CipherState is also
 * tested alone, for nonce handling and for passing data through when it has no key.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/noise/noise.hpp"

namespace {

using kelm::error::KelmError;
using namespace kelm::platform;
using noise::Bytes;
using noise::HandshakeOptions;
using noise::HandshakeState;
using noise::Pattern;

// Reads two hex digits per byte. The loop needs i + 1 inside the string, so an odd trailing digit
// is dropped: "abc" gives one byte, 0xab. std::stoi throws on a non-hex pair, which fails the
// calling test.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The decoded bytes fill the key from its first byte onward. Nothing here compares the hex length
// with the key's size.
crypto::SecretKey key_from_hex(const std::string& s) {
  crypto::SecretKey k;
  Bytes b = unhex(s);
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return k;
}

// Widens fixed-size and secret buffers to Bytes, so EXPECT_EQ can compare them with plain byte
// vectors decoded from the vectors file.
Bytes as_bytes(const noise::SecretBytes& a) { return Bytes(a.begin(), a.end()); }
Bytes as_bytes(const crypto::Digest& a) { return Bytes(a.begin(), a.end()); }

// KELM_TESTDATA_DIR is a preprocessor macro, so the build fixes the path into the test binary.
const std::string kVectorsPath = std::string(KELM_TESTDATA_DIR) + "/noise/vectors-25519-chachapoly-sha256.json";

// The published vectors; a failure names the file, so a machine without the
// shared test data says what is missing.
nlohmann::json load_vectors() {
  std::ifstream in(kVectorsPath);
  if (!in.is_open()) {
    ADD_FAILURE() << "could not open the Noise test vectors " << kVectorsPath;
    // Returning an empty "vectors" list lets the test loop run zero times rather than throw from
    // doc.at. The final checked == 2 expectation then fails as well.
    return nlohmann::json::object({{"vectors", nlohmann::json::array()}});
  }
  // With allow_exceptions false, malformed JSON yields a discarded value instead of an exception,
  // and the next check turns it into a named failure.
  auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.contains("vectors")) {
    ADD_FAILURE() << "the Noise test vectors in " << kVectorsPath << " are not valid JSON with a \"vectors\" list";
    return nlohmann::json::object({{"vectors", nlohmann::json::array()}});
  }
  return doc;
}

// s and e pin the static and ephemeral private keys; an empty optional leaves the key unset in the
// options. A failed create is only recorded by EXPECT_TRUE before value() is taken, so callers
// rely on creation succeeding.
HandshakeState make(Pattern p, bool initiator, const Bytes& prologue, std::optional<crypto::SecretKey> s = std::nullopt,
                    std::optional<crypto::SecretKey> e = std::nullopt) {
  HandshakeOptions o;
  o.pattern = p;
  o.initiator = initiator;
  o.prologue = prologue;
  o.static_key = std::move(s);
  o.ephemeral_key = std::move(e);
  auto hs = HandshakeState::create(std::move(o));
  EXPECT_TRUE(hs.ok());
  return std::move(hs).value();
}

// Every handshake message, the handshake hash and every transport message of
// the published vectors, in both directions.
TEST(NoiseVectors, ReproducesPublishedNnAndXxVectors) {
  const auto doc = load_vectors();
  int checked = 0;
  for (const auto& v : doc.at("vectors")) {
    const std::string name = v.at("protocol_name");
    Pattern pattern;
    // Only the two patterns tested here are taken. A vector for any other protocol is skipped and
    // not counted.
    if (name == "Noise_XX_25519_ChaChaPoly_SHA256") {
      pattern = Pattern::XX;
    } else if (name == "Noise_NN_25519_ChaChaPoly_SHA256") {
      pattern = Pattern::NN;
    } else {
      continue;
    }
    SCOPED_TRACE(name);
    // A vector lists a key only for a role that has one, so an absent field becomes nullopt; NN
    // vectors carry no static keys.
    auto opt_key = [&](const char* field) -> std::optional<crypto::SecretKey> {
      if (!v.contains(field)) return std::nullopt;
      return key_from_hex(v.at(field).get<std::string>());
    };
    const Bytes init_prologue = unhex(v.at("init_prologue"));
    const Bytes resp_prologue = unhex(v.at("resp_prologue"));
    HandshakeState init = make(pattern, true, init_prologue, opt_key("init_static"), opt_key("init_ephemeral"));
    HandshakeState resp = make(pattern, false, resp_prologue, opt_key("resp_static"), opt_key("resp_ephemeral"));

    std::optional<noise::Transport> ti, tr;
    const auto& msgs = v.at("messages");
    // More than three messages means the handshake (three for XX, two for NN) is followed by
    // transport messages, so both phases are exercised.
    ASSERT_GT(msgs.size(), 3u);
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const Bytes payload = unhex(msgs[i].at("payload"));
      const Bytes expected = unhex(msgs[i].at("ciphertext"));
      // Messages alternate with the initiator first: even indexes go from initiator to responder,
      // odd ones come back.
      const bool from_initiator = i % 2 == 0;
      // Until the transports exist, each message is a handshake message; every later one goes
      // through ti and tr.
      if (!ti) {
        HandshakeState& writer = from_initiator ? init : resp;
        HandshakeState& reader = from_initiator ? resp : init;
        ASSERT_TRUE(writer.is_write_turn());
        ASSERT_FALSE(reader.is_write_turn());
        auto written = writer.write_message(payload);
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(*written, expected);
        auto read = reader.read_message(*written);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(as_bytes(*read), payload);
        // Checked after every read. In XX the initiator finishes on writing message 2 and the
        // responder on reading it; in NN both finish around message 1. So once the initiator is
        // finished, the responder must be too.
        if (init.is_finished()) {
          ASSERT_TRUE(resp.is_finished());
          EXPECT_EQ(as_bytes(init.handshake_hash()), unhex(v.at("handshake_hash")));
          EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
          // Each side is converted once, right when both finish, so the next loop iteration
          // switches to transport messages.
          auto a = init.into_transport();
          auto b = resp.into_transport();
          ASSERT_TRUE(a.ok() && b.ok());
          ti.emplace(std::move(*a));
          tr.emplace(std::move(*b));
        }
      } else {
        noise::Transport& writer = from_initiator ? *ti : *tr;
        noise::Transport& reader = from_initiator ? *tr : *ti;
        auto written = writer.encrypt(payload);
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(*written, expected);
        auto read = reader.decrypt(*written);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(as_bytes(*read), payload);
      }
    }
    ASSERT_TRUE(ti.has_value()) << "handshake never finished";
    // XX carries both static keys inside the handshake, so each side's remote_static must equal
    // the public key derived from the other side's private key in the vector. NN sends none.
    if (pattern == Pattern::XX) {
      // Each side learnt the other's static key.
      ASSERT_TRUE(init.remote_static() && resp.remote_static());
      EXPECT_EQ(*init.remote_static(), *crypto::x25519_public(opt_key("resp_static")->bytes));
      EXPECT_EQ(*resp.remote_static(), *crypto::x25519_public(opt_key("init_static")->bytes));
    } else {
      EXPECT_FALSE(init.remote_static().has_value());
    }
    ++checked;
  }
  // Both named protocols must have been found and fully checked. A missing vector or a failed load
  // leaves this below 2.
  EXPECT_EQ(checked, 2);
}

// A matched initiator and responder with freshly generated static keys and the same prologue.
// Members initialize in declaration order, so the keys and prologue exist before make reads them.
struct XxPair {
  crypto::KeyPair init_static = *crypto::x25519_generate();
  crypto::KeyPair resp_static = *crypto::x25519_generate();
  Bytes prologue{'k', 'e', 'l', 'm'};
  HandshakeState init = make(Pattern::XX, true, prologue, init_static.private_key);
  HandshakeState resp = make(Pattern::XX, false, prologue, resp_static.private_key);

  // Runs the three messages with empty payloads.
  void complete() {
    // XX has three messages, initiator, responder, initiator, so even i writes from the initiator.
    for (int i = 0; i < 3; ++i) {
      HandshakeState& w = i % 2 == 0 ? init : resp;
      HandshakeState& r = i % 2 == 0 ? resp : init;
      auto m = w.write_message({});
      ASSERT_TRUE(m.ok());
      ASSERT_TRUE(r.read_message(*m).ok());
    }
  }
};

TEST(NoiseXx, FreshKeysAgreeAndExposeRemoteStatic) {
  XxPair p;
  p.complete();
  EXPECT_TRUE(p.init.is_finished());
  EXPECT_EQ(p.init.handshake_hash(), p.resp.handshake_hash());
  EXPECT_EQ(*p.init.remote_static(), p.resp_static.public_key);
  EXPECT_EQ(*p.resp.remote_static(), p.init_static.public_key);
  auto a = p.init.into_transport();
  auto b = p.resp.into_transport();
  ASSERT_TRUE(a.ok() && b.ok());
  const Bytes text{'h', 'i'};
  auto m = a->encrypt(text);
  ASSERT_TRUE(m.ok());
  // A transport message adds only the authentication tag: 2 plaintext bytes give 2 + kTagSize.
  EXPECT_EQ(m->size(), text.size() + noise::kTagSize);
  auto d = b->decrypt(*m);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(as_bytes(*d), text);
  // Spent: no second transport.
  EXPECT_EQ(p.init.into_transport().error(), KelmError::IdentityUnverified);
}

// An XX initiator without a static key is refused at create, with the same error kind as a failed
// handshake.
TEST(NoiseXx, StaticKeyRequired) {
  HandshakeOptions o;
  o.pattern = Pattern::XX;
  o.initiator = true;
  auto hs = HandshakeState::create(o);
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error(), KelmError::IdentityUnverified);
}

// Message 0 of XX carries no authenticated data, so the mismatched prologue shows only when the
// initiator decrypts the responder's message 1.
TEST(NoiseXx, DifferentProloguesFailAtSecondMessage) {
  auto is = *crypto::x25519_generate();
  auto rs = *crypto::x25519_generate();
  const Bytes pa{'a'}, pb{'b'};
  HandshakeState init = make(Pattern::XX, true, pa, is.private_key);
  HandshakeState resp = make(Pattern::XX, false, pb, rs.private_key);
  auto m0 = init.write_message({});
  ASSERT_TRUE(m0.ok());
  ASSERT_TRUE(resp.read_message(*m0).ok());
  auto m1 = resp.write_message({});
  ASSERT_TRUE(m1.ok());
  auto r = init.read_message(*m1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KelmError::IdentityUnverified);
}

// Each byte position class of a handshake message: the clear ephemeral key,
// the encrypted static key, the payload tag.
TEST(NoiseXx, TamperedHandshakeMessagesAreRefused) {
  struct Case {
    int message;
    std::size_t offset;  // from the start; SIZE_MAX for the last byte
  };
  // In message 1, offset 0 hits the clear 32-byte ephemeral, offset 40 lands inside the encrypted
  // static key that follows it, and SIZE_MAX hits the last tag byte. Message 2 starts with its
  // encrypted static key.
  const Case cases[] = {{1, 0}, {1, 40}, {1, SIZE_MAX}, {2, 0}, {2, SIZE_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "message " << c.message << " offset " << c.offset);
    XxPair p;
    // Runs the handshake honestly up to the chosen message, then flips one bit of that message
    // before it is read.
    for (int i = 0; i <= c.message; ++i) {
      HandshakeState& w = i % 2 == 0 ? p.init : p.resp;
      HandshakeState& r = i % 2 == 0 ? p.resp : p.init;
      auto m = w.write_message({});
      ASSERT_TRUE(m.ok());
      if (i == c.message) {
        (*m)[c.offset == SIZE_MAX ? m->size() - 1 : c.offset] ^= 0x01;
        auto res = r.read_message(*m);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error(), KelmError::IdentityUnverified);
        // A failed state stays failed, whatever comes next.
        EXPECT_FALSE(r.write_message({}).ok());
        EXPECT_FALSE(r.into_transport().ok());
      } else {
        ASSERT_TRUE(r.read_message(*m).ok());
      }
    }
  }
}

TEST(NoiseXx, TruncatedHandshakeMessageIsRefused) {
  XxPair p;
  auto m0 = p.init.write_message({});
  ASSERT_TRUE(m0.ok());
  // Dropping one byte leaves message 0 shorter than the 32-byte ephemeral it must hold.
  m0->pop_back();
  EXPECT_EQ(p.resp.read_message(*m0).error(), KelmError::IdentityUnverified);
}

TEST(NoiseXx, OutOfTurnCallsAreRefused) {
  {
    XxPair p;  // the responder cannot write first, the initiator cannot read first
    EXPECT_EQ(p.resp.write_message({}).error(), KelmError::IdentityUnverified);
    // Bytes(32, 9) has the length of a valid message 0, so the refusal comes from whose turn it
    // is, not from the content.
    EXPECT_EQ(p.init.read_message(Bytes(32, 9)).error(), KelmError::IdentityUnverified);
  }
  {
    XxPair p;  // another handshake's message 2 handed to an initiator awaiting message 1
    auto m0 = p.init.write_message({});
    ASSERT_TRUE(p.resp.read_message(*m0).ok());
    auto m1 = p.resp.write_message({});
    ASSERT_TRUE(p.init.read_message(*m1).ok());
    auto m2 = p.init.write_message({});
    ASSERT_TRUE(m2.ok());
    XxPair q;
    auto q0 = q.init.write_message({});
    ASSERT_TRUE(q.resp.read_message(*q0).ok());
    // q's initiator is waiting for message 1 but is handed p's message 2. The state's turn and
    // hash reject a message from another handshake.
    EXPECT_EQ(q.init.read_message(*m2).error(), KelmError::IdentityUnverified);
    // Message 1 read again once the handshake is over.
    EXPECT_EQ(p.init.read_message(*m1).error(), KelmError::IdentityUnverified);
  }
  {
    XxPair p;  // the same message read twice
    auto m0 = p.init.write_message({});
    ASSERT_TRUE(p.resp.read_message(*m0).ok());
    // After the first read the responder's turn is to write, so reading the same message again is
    // refused.
    EXPECT_EQ(p.resp.read_message(*m0).error(), KelmError::IdentityUnverified);
  }
  {
    XxPair p;  // transport before the last message
    auto m0 = p.init.write_message({});
    // The initiator has only written message 0, so the handshake is not finished and no transport
    // is given.
    EXPECT_EQ(p.init.into_transport().error(), KelmError::IdentityUnverified);
  }
}

// Low-order points of Curve25519 (RFC 7748 section 6.1 lists why they are refused).
TEST(NoiseXx, LowOrderRemoteKeysAreRefused) {
  // Four 32-byte encodings the test expects to be refused as low-order remote keys. Each alone is
  // a complete message 0 with an empty payload.
  const std::string points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const auto& hexpoint : points) {
    SCOPED_TRACE(hexpoint);
    {
      // A low-order ephemeral in message 0: the responder cannot answer.
      XxPair p;
      Bytes m0 = unhex(hexpoint);
      // Reading message 0 accepts the key. The refusal comes only when the responder's write
      // performs its first Diffie-Hellman with it.
      ASSERT_TRUE(p.resp.read_message(m0).ok());
      EXPECT_EQ(p.resp.write_message({}).error(), KelmError::IdentityUnverified);
    }
    {
      // A low-order ephemeral in message 1: the initiator refuses it on reading.
      XxPair p;
      auto m0 = p.init.write_message({});
      ASSERT_TRUE(p.resp.read_message(*m0).ok());
      auto m1 = p.resp.write_message({});
      ASSERT_TRUE(m1.ok());
      Bytes bad = unhex(hexpoint);
      // Overwrites the responder's ephemeral at the front of message 1, leaving the rest of the
      // message as written.
      std::copy(bad.begin(), bad.end(), m1->begin());
      EXPECT_EQ(p.init.read_message(*m1).error(), KelmError::IdentityUnverified);
    }
  }
}

TEST(NoiseTransport, TamperedAndOutOfOrderMessagesAreRefused) {
  XxPair p;
  p.complete();
  auto a = p.init.into_transport();
  auto b = p.resp.into_transport();
  ASSERT_TRUE(a.ok() && b.ok());
  const Bytes one{1, 2, 3}, two{4, 5, 6};
  // These take send nonces 0 and 1, so b must read them in that order.
  auto m1 = *a->encrypt(one);
  auto m2 = *a->encrypt(two);

  // Out of order: the second message first.
  EXPECT_EQ(b->decrypt(m2).error(), KelmError::IdentityUnverified);
  // Damaged, and too short for a tag.
  Bytes damaged = m1;
  // Flipping a ciphertext bit breaks the tag. 15 bytes and an empty buffer are both shorter than
  // the 16-byte ChaChaPoly tag.
  damaged[0] ^= 0x80;
  EXPECT_EQ(b->decrypt(damaged).error(), KelmError::IdentityUnverified);
  EXPECT_EQ(b->decrypt(Bytes(15, 0)).error(), KelmError::IdentityUnverified);
  EXPECT_EQ(b->decrypt(Bytes{}).error(), KelmError::IdentityUnverified);
  // Refusals leave the counter as it was, so the right order still works.
  EXPECT_EQ(b->receive.nonce(), 0u);
  EXPECT_EQ(as_bytes(*b->decrypt(m1)), one);
  EXPECT_EQ(as_bytes(*b->decrypt(m2)), two);
  // A replay.
  EXPECT_EQ(b->decrypt(m2).error(), KelmError::IdentityUnverified);
  // A message sent the other way cannot be read back by its sender.
  auto back = *b->encrypt(one);
  // Each direction has its own key and counter, so b cannot open what it sent, while a's receive
  // side matches b's send side.
  EXPECT_EQ(b->decrypt(back).error(), KelmError::IdentityUnverified);
  EXPECT_EQ(as_bytes(*a->decrypt(back)), one);
}

TEST(NoiseTransport, ReusedBuffersInteroperateWithTheAllocatingForms) {
  XxPair p;
  p.complete();
  auto a = p.init.into_transport();
  auto b = p.resp.into_transport();
  ASSERT_TRUE(a.ok() && b.ok());
  const Bytes one{1, 2, 3}, two(5000, 9);
  Bytes sealed;
  // sealed uses a's send nonce 0 and m2 nonce 1. The two forms share one counter, so b reads
  // sealed first.
  ASSERT_TRUE(a->encrypt_into(two, sealed).ok());
  auto m2 = *a->encrypt(one);
  // opened starts non-empty so the test can see a refusal clear it.
  noise::SecretBytes opened(7, 1);
  EXPECT_EQ(as_bytes(*b->decrypt(sealed)), two);
  // A refusal empties the buffer and keeps the counter.
  Bytes damaged = m2;
  damaged[0] ^= 0x80;
  EXPECT_EQ(b->decrypt_into(damaged, opened).error(), KelmError::IdentityUnverified);
  EXPECT_TRUE(opened.empty());
  // Nonce 1: sealed was read, and the refused m2 did not advance the counter.
  EXPECT_EQ(b->receive.nonce(), 1u);
  ASSERT_TRUE(b->decrypt_into(m2, opened).ok());
  EXPECT_EQ(as_bytes(opened), one);
  // The buffer form keeps the same plaintext limit as encrypt.
  EXPECT_EQ(a->encrypt_into(Bytes(noise::kMaxPlaintextSize + 1), sealed).error(), KelmError::IdentityUnverified);
}

TEST(NoiseTransport, SizeLimits) {
  XxPair p;
  p.complete();
  auto a = *p.init.into_transport();
  auto b = *p.resp.into_transport();
  auto largest = a.encrypt(Bytes(noise::kMaxPlaintextSize, 0x5a));
  ASSERT_TRUE(largest.ok());
  // kMaxMessageSize equals kMaxPlaintextSize plus the tag, as the largest allowed plaintext shows.
  EXPECT_EQ(largest->size(), noise::kMaxMessageSize);
  EXPECT_EQ(b.decrypt(*largest)->size(), noise::kMaxPlaintextSize);
  EXPECT_EQ(a.encrypt(Bytes(noise::kMaxPlaintextSize + 1, 0)).error(), KelmError::IdentityUnverified);
  EXPECT_EQ(b.decrypt(Bytes(noise::kMaxMessageSize + 1, 0)).error(), KelmError::IdentityUnverified);
  auto empty = a.encrypt({});
  ASSERT_TRUE(empty.ok());
  // An empty plaintext still yields a tag, kTagSize bytes, which decrypts to nothing.
  EXPECT_EQ(empty->size(), noise::kTagSize);
  EXPECT_TRUE(b.decrypt(*empty)->empty());
}

TEST(NoiseCipherState, NonceExhaustionIsAnErrorAndNeverWraps) {
  crypto::Key32 key{};
  key.fill(7);
  noise::CipherState enc(key), dec(key);
  // The highest nonce is never used. After encrypting with max - 1 the counter sits at max, and
  // both sides refuse further use without wrapping to 0.
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 1;
  enc.set_nonce(last);
  dec.set_nonce(last);
  auto m = enc.encrypt_with_ad({}, Bytes{1});
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(dec.decrypt_with_ad({}, *m).ok());
  EXPECT_EQ(enc.nonce(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(enc.encrypt_with_ad({}, Bytes{1}).error(), KelmError::IdentityUnverified);
  EXPECT_EQ(dec.decrypt_with_ad({}, *m).error(), KelmError::IdentityUnverified);
  EXPECT_EQ(enc.nonce(), std::numeric_limits<std::uint64_t>::max());
}

// A CipherState without a key returns its input unchanged, adds no tag and leaves its nonce at 0.
TEST(NoiseCipherState, WithoutKeyPassesThrough) {
  noise::CipherState c;
  const Bytes data{1, 2, 3};
  EXPECT_EQ(*c.encrypt_with_ad({}, data), data);
  EXPECT_EQ(as_bytes(*c.decrypt_with_ad({}, data)), data);
  EXPECT_EQ(c.nonce(), 0u);
}

}  // namespace
