/*
 * Tests the DNS message codec: name text parsing, serialization with suffix compression, and a
 * parser that must refuse every malformed packet. Packets are built by hand from a 12-byte header,
 * the "local" question at offset 12 and record bytes that point back to it. This layout makes a
 * 0xC0 12 pointer always reach a known name. A round-trip check takes messages through `serialize`
 * and `parse` for each record kind. A fixed-seed fuzz loop damages a valid packet and requires
 * that anything still accepted serializes and parses back to the same message.
 */
#include "platform/mdns/dns.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

namespace dns = kelm::platform::mdns::dns;
using Bytes = std::vector<std::uint8_t>;

// Throws if the text is not a valid name, which keeps bad literals in tests from passing silently.
dns::Name N(const char* text) { return dns::Name::parse(text).value(); }

dns::Record rec(const char* name, std::uint16_t type, dns::RData data, std::uint32_t ttl = 120, bool flush = false) {
  dns::Record r;
  r.name = N(name);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = flush;
  r.data = std::move(data);
  return r;
}

Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
             std::uint16_t flags = 0x8400) {
  // The id is always zero, and only the low byte of each count is set, so counts above 255 cannot
  // be built here; the default flags 0x8400 mark a response with the authoritative bit.
  return {0,
          0,
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          0,
          static_cast<std::uint8_t>(qd),
          0,
          static_cast<std::uint8_t>(an),
          0,
          static_cast<std::uint8_t>(ns),
          0,
          static_cast<std::uint8_t>(ar)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "local" at offset 12 as the first question, so pointers can reach it.
const Bytes kLocal = {5, 'l', 'o', 'c', 'a', 'l', 0};
// Type 12 (PTR) and class 1 (IN), the fixed tail after the question name.
const Bytes kQTail = {0, 12, 0, 1};

TEST(DnsName, TextFormsAndComparison) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> labels;
  } cases[] = {
      {"_bm-kelm._tcp.local.", std::vector<std::string>{"_bm-kelm", "_tcp", "local"}},
      {"host.local", std::vector<std::string>{"host", "local"}},
      {"My\\.Box.local.", std::vector<std::string>{"My.Box", "local"}},
      {"a\\\\b.local.", std::vector<std::string>{"a\\b", "local"}},
      {".", std::vector<std::string>{}},
      {"a..local.", std::nullopt},
      {"trailing\\", std::nullopt},
      {std::string(64, 'x') + ".local.", std::nullopt},
  };
  // A case with no expected labels must fail to parse; the others must split into exactly those
  // labels with escapes removed.
  for (const auto& c : cases) {
    auto n = dns::Name::parse(c.text);
    ASSERT_EQ(n.has_value(), c.labels.has_value()) << c.text;
    if (n) {
      EXPECT_EQ(n->labels, *c.labels) << c.text;
    }
  }
  EXPECT_EQ(N("My\\.Box.local.").text(), "My\\.Box.local.");
  // The key lowercases every label, and names compare equal regardless of case.
  EXPECT_EQ(N("HoSt.LOCAL.").key(), "host.local.");
  EXPECT_EQ(N("HoSt.LOCAL."), N("host.local."));
  EXPECT_FALSE(N("host.local.") == N("host2.local."));

  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'a') + ".";
  // Four 63-byte labels take 4 × 64 + 1 = 257 bytes on the wire.
  EXPECT_FALSE(dns::Name::parse(long_name).has_value());  // 257 bytes on the wire
  // Three full labels plus one of 61 bytes take 3 × 64 + 62 + 1 = 255 bytes, the largest allowed.
  EXPECT_TRUE(dns::Name::parse(long_name.substr(0, 64 * 3 + 61) + ".").has_value());
}

TEST(DnsCodec, RoundTripsEveryRecordKind) {
  dns::Message m;
  m.id = 0x1234;
  m.flags = dns::Message::kResponse | dns::Message::kAuthoritative;
  // The last field sets the question's unicast-response bit, carried in the top bit of the class
  // on the wire.
  m.questions.push_back(dns::Question{N("_bm-kelm._tcp.local."), dns::kPtr, dns::kClassIn, true});
  m.answers.push_back(rec("_bm-kelm._tcp.local.", dns::kPtr, N("bm-ab._bm-kelm._tcp.local.")));
  m.answers.push_back(
      rec("bm-ab._bm-kelm._tcp.local.", dns::kSrv, dns::Srv{1, 2, 38421, N("bm-ab.local.")}, 120, true));
  m.answers.push_back(rec("bm-ab._bm-kelm._tcp.local.", dns::kTxt, dns::Txt{{"device_id=bm_x", "platform=macos", ""}}));
  m.authorities.push_back(rec("bm-ab.local.", dns::kA, dns::Ipv4{10, 0, 0, 5}, 0));
  m.additionals.push_back(rec("bm-ab.local.", dns::kAaaa, dns::Opaque{Bytes(16, 0xfe)}, 4500, true));
  // A 255-byte string is the longest a single TXT length byte can hold.
  m.additionals.push_back(rec("odd\\.label.local.", dns::kTxt, dns::Txt{{std::string(255, 'z')}}));

  auto bytes = dns::serialize(m);
  auto back = dns::parse(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->is_response());
  EXPECT_TRUE(back->questions[0].unicast_response);
  EXPECT_TRUE(back->answers[1].cache_flush);
  // The cache-flush bit shares the class field on the wire, so after parsing the class must still
  // read as plain IN.
  EXPECT_EQ(back->answers[1].klass, dns::kClassIn);
}

TEST(DnsCodec, CompressesRepeatedSuffixes) {
  dns::Message m;
  m.answers.push_back(rec("_bm-kelm._tcp.local.", dns::kPtr, N("bm-ab._bm-kelm._tcp.local.")));
  m.answers.push_back(rec("bm-ab._bm-kelm._tcp.local.", dns::kSrv, dns::Srv{0, 0, 1, N("bm-ab.local.")}));
  // The SRV owner equals the PTR data name, and every name ends in a suffix already written, which
  // produces the pointer sizes counted below.
  auto bytes = dns::serialize(m);
  // 12 header + 21 first name + 10 fixed + PTR data "bm-ab" + pointer (8)
  //   + SRV owner as one pointer (2) + 10 fixed + 6 + "bm-ab" + pointer (8)
  EXPECT_EQ(bytes.size(), 12u + 21 + 10 + 8 + 2 + 10 + 6 + 8);
  auto back = dns::parse(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // An empty TXT record is written as one empty string and read back as such.
  dns::Message t;
  t.answers.push_back(rec("x.local.", dns::kTxt, dns::Txt{}));
  auto tb = dns::serialize(t);
  // The final byte is the zero length of the single empty string.
  EXPECT_EQ(tb.back(), 0);
  EXPECT_EQ(std::get<dns::Txt>(dns::parse(tb)->answers[0].data).strings, std::vector<std::string>{""});
}

TEST(DnsCodec, ReadsNamesThroughBackwardPointers) {
  // question "local" at 12; answer owner "host" + pointer to 12; A record.
  Bytes p = cat({header(1, 1),
                 kLocal,
                 kQTail,
                 {4, 'h', 'o', 's', 't', 0xC0, 12},
                 {0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 7}});
  auto m = dns::parse(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->answers[0].name, N("host.local."));
  EXPECT_TRUE(m->answers[0].cache_flush);
  EXPECT_EQ(std::get<dns::Ipv4>(m->answers[0].data), (dns::Ipv4{10, 0, 0, 7}));
  // Pointer chains: "a" -> "host" -> "local".
  Bytes chain = cat({p, {}});
  // Byte 7 is the low byte of the answer count in the header.
  chain[7] = 2;  // two answers
  // Offset 23 (12 + 7 + 4) is where the first answer's owner "host" begins, so the new owner can
  // point there and that name then points on to "local".
  const auto host_at = static_cast<std::uint8_t>(12 + kLocal.size() + kQTail.size());
  chain.insert(chain.end(), {1, 'a', 0xC0, host_at, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 8});
  auto c = dns::parse(chain);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->answers[1].name, N("a.host.local."));
}

TEST(DnsCodec, RefusesMalformedPackets) {
  // Offset 23 is just past the first question, where the looping case places its second name.
  const auto q_end = static_cast<std::uint8_t>(12 + kLocal.size() + kQTail.size());
  const Bytes a_tail = {0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 7};
  std::string long_label(64, 'x');
  Bytes over_long_name = header(1, 0);
  // Five 60-byte labels take 5 × 61 + 1 = 306 bytes, over the 255 limit even though each label is
  // legal.
  for (int i = 0; i < 5; ++i) {
    over_long_name.push_back(60);
    over_long_name.insert(over_long_name.end(), 60, 'y');
  }
  over_long_name.push_back(0);
  over_long_name.insert(over_long_name.end(), kQTail.begin(), kQTail.end());

  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"empty", {}},
      {"short header", {0, 0, 0x84, 0, 0, 1}},
      {"question count beyond the data", cat({header(40, 0), kLocal, kQTail})},
      {"record count beyond the data", cat({header(0, 0xFF)})},
      {"name without end", cat({header(1, 0), {5, 'l', 'o', 'c'}})},
      {"question missing type and class", cat({header(1, 0), kLocal, {0, 12}})},
      {"pointer to itself", cat({header(1, 0), {0xC0, 12}, kQTail})},
      {"pointer forward", cat({header(1, 0), {0xC0, 14, 0}, kQTail})},
      {"pointer loop through a later name", cat({header(2, 0), kLocal, kQTail, {1, 'a', 0xC0, q_end}, kQTail})},
      {"pointer cut short", cat({header(1, 0), {0xC0}})},
      {"extended label type", cat({header(1, 0), {0x41, 'a', 0}, kQTail})},
      {"label running past the end", cat({header(1, 0), {9, 'a', 'b', 0}, kQTail})},
      {"name over 255 bytes", over_long_name},
      {"A data of 3 bytes", cat({header(1, 1), kLocal, kQTail, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 120, 0, 3, 10, 0, 0}})},
      {"rdlength beyond the data", cat({header(1, 1), kLocal, kQTail, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 120, 0, 9, 10}})},
      {"PTR data with trailing bytes",
       cat({header(1, 1), kLocal, kQTail, {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 4, 0xC0, 12, 1, 2}})},
      {"PTR name longer than its rdlength",
       cat({header(1, 1), kLocal, kQTail, {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 3, 'a', 'b', 'c', 0}})},
      {"SRV shorter than its fixed part",
       cat({header(1, 1), kLocal, kQTail, {0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 120, 0, 4, 0, 0, 0, 0}})},
      {"TXT string past its rdlength",
       cat({header(1, 1), kLocal, kQTail, {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 120, 0, 3, 5, 'a', 'b'}})},
      {"record cut in the fixed part", cat({header(1, 1), kLocal, kQTail, {0xC0, 12, 0, 1, 0, 1, 0}})},
      {"second record missing", cat({header(1, 2), kLocal, kQTail, {0xC0, 12}, a_tail})},
      {"oversized packet", Bytes(dns::kMaxPacket + 1, 0)},
  };
  // The case text is streamed so a failure names which malformed form was accepted.
  for (const auto& c : cases) EXPECT_FALSE(dns::parse(c.packet).has_value()) << c.what;
  // The good form of the A record case parses, so the table tests what it says.
  EXPECT_TRUE(dns::parse(cat({header(1, 1), kLocal, kQTail, {0xC0, 12}, a_tail})).has_value());
}

TEST(DnsCodec, SurvivesRandomDamage) {
  dns::Message m;
  m.questions.push_back(dns::Question{N("_bm-kelm._tcp.local."), dns::kPtr, dns::kClassIn, false});
  m.answers.push_back(rec("_bm-kelm._tcp.local.", dns::kPtr, N("bm-ab._bm-kelm._tcp.local.")));
  m.answers.push_back(rec("bm-ab._bm-kelm._tcp.local.", dns::kSrv, dns::Srv{0, 0, 1, N("bm-ab.local.")}));
  m.answers.push_back(rec("bm-ab._bm-kelm._tcp.local.", dns::kTxt, dns::Txt{{"a=b", "c=d"}}));
  m.additionals.push_back(rec("bm-ab.local.", dns::kA, dns::Ipv4{10, 0, 0, 1}));
  const auto good = dns::serialize(m);
  // The fixed seed makes every run damage the packet in the same way, so a failure reproduces.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    Bytes p = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) p[rng() % p.size()] = static_cast<std::uint8_t>(rng());
    // `rng() % size` is below the size, so a truncation always removes at least one byte.
    if (rng() % 4 == 0) p.resize(rng() % p.size());
    auto parsed = dns::parse(p);  // must not crash, hang or read out of bounds
    if (parsed) {
      // Whatever parses also writes and parses again to the same message.
      auto again = dns::parse(dns::serialize(*parsed));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *parsed);
    }
  }
}

TEST(DnsRecord, SameAsIgnoresTtlFlushAndNameCase) {
  auto a = rec("Host.local.", dns::kA, dns::Ipv4{10, 0, 0, 1}, 120, true);
  auto b = rec("host.LOCAL.", dns::kA, dns::Ipv4{10, 0, 0, 1}, 0, false);
  auto c = rec("host.local.", dns::kA, dns::Ipv4{10, 0, 0, 2});
  // TTL, flush bit and name case differ between `a` and `b`, yet they are the same record; a
  // different address is not.
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(a.same_as(c));
  EXPECT_EQ(a.rdata_bytes(), (Bytes{10, 0, 0, 1}));
}

}  // namespace
