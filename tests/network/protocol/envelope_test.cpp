/*
 * Tests the wire envelope. Envelope holds a header (protocol, id, source_device, timestamp) and a
 * Body whose value is a variant of message types. `to_json` writes one fixed compact form, and
 * `from_json` parses strictly, refusing anything malformed with `KelmError::UnsupportedMessage`.
 * `validate` checks field rules against the expected source device, and `make` fills the header
 * for a new message. The helpers build envelopes from constant ids so written JSON can be compared
 * byte for byte. `valid_of` and `on` let each validation case start from a valid message of one
 * type and change a single field.
 */
#include "network/protocol/envelope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "network/protocol/recent_ids.hpp"

namespace {

using kelm::error::KelmError;
using kelm::network::protocol::Body;
using kelm::network::protocol::content_hash;
using kelm::network::protocol::Envelope;
using kelm::network::protocol::type_string;

// These constants pass validate as written. kSource is the source each validate call expects, and
// kToken mixes letter cases, which a token may do.
const std::string kId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
const std::string kSource = "bm_" + std::string(64, 'a');
const std::string kEvent = "0c9b8a7d-6e5f-4a3b-8c1d-2e3f4a5b6c7d";
const std::string kTransfer = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

// The header members every test envelope carries, up to the comma before "type".
const std::string kHead =
    R"({"protocol":2,"id":")" + kId + R"(","source_device":")" + kSource + R"(","timestamp":1700000000,)";

// Wraps any alternative in a Body; the `auto` parameter makes this a template, so each message
// struct is accepted as is.
Body body(auto variant) {
  Body b;
  b.value = std::move(variant);
  return b;
}

// Uses the same header values spelled out in kHead, so every written envelope starts with exactly
// kHead.
Envelope envelope(Body b) {
  Envelope e;
  e.protocol = 2;
  e.id = kId;
  e.source_device = kSource;
  e.timestamp = 1700000000;
  e.body = std::move(b);
  return e;
}

Body::Clipboard clipboard(std::string text) {
  Body::Clipboard c;
  c.event_id = kEvent;
  // The hash is taken before text is moved into content; validate refuses a hash that does not
  // match the content.
  c.hash = content_hash(text);
  c.content = std::move(text);
  return c;
}

// Aggregate order is event_id, transfer_id, token, port, file_count, total_bytes, matching the
// written payload order below.
Body::FileOffer offer() { return Body::FileOffer{kEvent, kTransfer, kToken, 40123, 3, 1048576}; }

struct WriteCase {
  Body body;
  std::string type;
  std::string rest;  // what follows `"type":` up to the closing brace
};

// Listed in variant index order, which the first write test asserts. The Hello name holds a quote
// so its escape is checked. Bodies without data are written with no payload member at all.
std::vector<WriteCase> write_cases() {
  const std::string hello_hash = content_hash("hello");
  return {
      {body(Body::Hello{"Desk \"Mac\"", "0.2.3"}), "device.hello",
       R"("device.hello","payload":{"device_name":"Desk \"Mac\"","app_version":"0.2.3"})"},
      {body(Body::Approve{}), "pair.approve", R"("pair.approve")"},
      {body(Body::Deny{}), "pair.deny", R"("pair.deny")"},
      {body(Body::Ready{}), "pair.ready", R"("pair.ready")"},
      {body(Body::Ping{}), "device.ping", R"("device.ping")"},
      {body(Body::Pong{}), "device.pong", R"("device.pong")"},
      {body(clipboard("hello")), "clipboard.text",
       R"("clipboard.text","payload":{"event_id":")" + kEvent + R"(","content":"hello","hash":")" + hello_hash +
           R"("})"},
      {body(Body::Ack{kEvent}), "clipboard.ack", R"("clipboard.ack","payload":{"event_id":")" + kEvent + R"("})"},
      {body(offer()), "file.offer",
       R"("file.offer","payload":{"event_id":")" + kEvent + R"(","transfer_id":")" + kTransfer + R"(","token":")" +
           kToken + R"(","port":40123,"file_count":3,"total_bytes":1048576})"},
      {body(Body::FileAccept{kTransfer}), "file.accept",
       R"("file.accept","payload":{"transfer_id":")" + kTransfer + R"("})"},
      {body(Body::FileReject{kTransfer}), "file.reject",
       R"("file.reject","payload":{"transfer_id":")" + kTransfer + R"("})"},
      {body(Body::FileCancel{kTransfer}), "file.cancel",
       R"("file.cancel","payload":{"transfer_id":")" + kTransfer + R"("})"},
      {body(Body::FileComplete{kTransfer}), "file.complete",
       R"("file.complete","payload":{"transfer_id":")" + kTransfer + R"("})"},
      {body(Body::FileError{kTransfer}), "file.error",
       R"("file.error","payload":{"transfer_id":")" + kTransfer + R"("})"},
  };
}

// Three checks per case: the index ties this list to the variant order, type_string gives the type
// name, and the full output must equal kHead, `"type":`, the rest and `}`. The written order is
// therefore protocol, id, source_device, timestamp, type, payload, with no white space.
TEST(EnvelopeWrite, EveryBodyTypeIsWrittenByteExact) {
  const auto cases = write_cases();
  ASSERT_EQ(cases.size(), 14u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.body.value.index(), i);
    EXPECT_EQ(type_string(c.body), c.type);
    EXPECT_EQ(envelope(c.body).to_json(), kHead + R"("type":)" + c.rest + "}") << c.type;
  }
}

TEST(EnvelopeWrite, EscapesOnlyWhatJsonRequires) {
  const std::string text =
      std::string("q\"b\\n\nr\rt\tb\bf\f") + '\x01' + '\x1f' + "\x7f" + "\xc3\xa9" + "\xf0\x9f\x98\x80" + "/";
  const auto json = envelope(body(clipboard(text))).to_json();
  const std::string expected_content = "q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80/";
  EXPECT_NE(json.find(R"("content":")" + expected_content + R"(",)"), std::string::npos) << json;
}

TEST(EnvelopeWrite, LargeHeavilyEscapedTextStaysExact) {
  // Worst case for the size bound: every byte expands to six.
  const std::string text(32768, '\x02');
  const auto json = envelope(body(clipboard(text))).to_json();
  std::string expected_content;
  for (int i = 0; i < 32768; ++i) expected_content += "\\u0002";
  EXPECT_NE(json.find(R"("content":")" + expected_content + R"(",)"), std::string::npos);
  EXPECT_GT(json.size(), 65519u);
  auto back = Envelope::from_json(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<Body::Clipboard>(back->body.value).content, text);
}

// Extends the write cases with a clipboard text holding raw controls and non-ASCII bytes, and an
// offer at its field limits (port 65535, zero files, the largest total). Every timestamp is set to
// UINT64_MAX, so reading back must keep full 64-bit values. The rest strings go unused here
// because only the round trip is compared.
TEST(EnvelopeRead, EveryBodyTypeRoundTripsAndValidates) {
  auto cases = write_cases();
  cases.push_back({body(clipboard("tab\tline\nquote\" \xe2\x82\xac \x7f")), "clipboard.text", ""});
  cases.push_back({body(Body::FileOffer{kEvent, kTransfer, kToken, 65535, 0, UINT64_MAX}), "file.offer", ""});
  for (const auto& c : cases) {
    auto e = envelope(c.body);
    e.timestamp = UINT64_MAX;
    const auto read = Envelope::from_json(e.to_json());
    ASSERT_TRUE(read.ok()) << c.type;
    // Uses Envelope's equality, so every header field and the whole body must survive the round
    // trip.
    EXPECT_EQ(*read, e) << c.type;
    EXPECT_TRUE(read->validate(kSource).ok()) << c.type;
  }
}

// Parsing allows any member order, white space around tokens and the document, a null payload on
// bodies that carry no data, and a timestamp of 2^64-1. An empty app_version is also accepted when
// read.
TEST(EnvelopeRead, AcceptsFreeMemberOrderWhiteSpaceAndNullPayload) {
  const std::vector<std::string> accepted = {
      // payload before type, header members shuffled
      R"({"payload":{"transfer_id":")" + kTransfer + R"("},"timestamp":0,"type":"file.accept","source_device":")" +
          kSource + R"(","id":")" + kId + R"(","protocol":2})",
      // payload members in another order
      kHead + R"("type":"device.hello","payload":{"app_version":"","device_name":"A"}})",
      kHead + R"("type":"device.ping","payload":null})",
      kHead + R"("payload":null,"type":"pair.ready"})",
      " \t\r\n" + kHead + R"("type":"device.pong"})" + " \n\t\r",
      R"({ "protocol" : 2 , "id" : ")" + kId + R"(" , "source_device" : ")" + kSource +
          R"(" , "timestamp" : 18446744073709551615 , "type" : "pair.deny" })",
  };
  for (const auto& text : accepted) {
    const auto read = Envelope::from_json(text);
    EXPECT_TRUE(read.ok()) << text;
  }
  const auto hello = Envelope::from_json(accepted[1]);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->body, body(Body::Hello{"A", ""}));
  const auto ts = Envelope::from_json(accepted[5]);
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(ts->timestamp, UINT64_MAX);
}

// Every refusal must come from from_json itself, always as UnsupportedMessage. Refused are:
// trailing bytes after the object, repeated members even with equal values, unknown members (even
// null ones), and wrong JSON types. Integers written with a fraction or an exponent are refused
// even when equal to a whole number. Type names must match exactly, and payload members must be
// exactly those of the type. Protocol 256 and -1 fail here, while protocol 3 parses, as a later
// test shows.
TEST(EnvelopeRead, RefusesMalformedEnvelopesWithError8) {
  const std::string p = R"(,"payload":)";
  const std::string ack = R"("type":"clipboard.ack")";
  const std::string ev = R"({"event_id":")" + kEvent + R"("})";
  // A header without protocol and type, so protocol cases can prepend their own value and append a
  // ping type.
  const std::string tail = R"("id":")" + kId + R"(","source_device":")" + kSource + R"(","timestamp":1)";
  // A valid file.offer payload up to its numeric members, so the offer cases vary only port,
  // file_count and total_bytes.
  const std::string offer_head = kHead + R"("type":"file.offer","payload":{"event_id":")" + kEvent +
                                 R"(","transfer_id":")" + kTransfer + R"(","token":")" + kToken + R"(",)";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"empty text", ""},
      {"not an object", "[1,2]"},
      {"a string", R"("device.ping")"},
      {"trailing byte", kHead + R"("type":"device.ping"})" + "x"},
      {"second object", kHead + R"("type":"device.ping"})" + "{}"},
      {"nul after value", kHead + R"("type":"device.ping"})" + std::string(1, '\0')},
      {"invalid UTF-8",
       kHead + R"("type":"device.hello","payload":{"device_name":")" + "\xc3\x28" + R"(","app_version":"x"}})"},
      {"truncated", kHead + R"("type":"device.ping")"},
      {"protocol missing", "{" + tail + R"(,"type":"device.ping"})"},
      {"id missing", R"({"protocol":2,"source_device":")" + kSource + R"(","timestamp":1,"type":"device.ping"})"},
      {"source missing", R"({"protocol":2,"id":")" + kId + R"(","timestamp":1,"type":"device.ping"})"},
      {"timestamp missing",
       R"({"protocol":2,"id":")" + kId + R"(","source_device":")" + kSource + R"(","type":"device.ping"})"},
      {"type missing", kHead.substr(0, kHead.size() - 1) + "}"},
      {"protocol 256", R"({"protocol":256,)" + tail + R"(,"type":"device.ping"})"},
      {"protocol -1", R"({"protocol":-1,)" + tail + R"(,"type":"device.ping"})"},
      {"protocol 2.0", R"({"protocol":2.0,)" + tail + R"(,"type":"device.ping"})"},
      {"protocol 2e0", R"({"protocol":2e0,)" + tail + R"(,"type":"device.ping"})"},
      {"protocol string", R"({"protocol":"2",)" + tail + R"(,"type":"device.ping"})"},
      {"timestamp 2^64", R"({"protocol":2,"id":")" + kId + R"(","source_device":")" + kSource +
                             R"(","timestamp":18446744073709551616,"type":"device.ping"})"},
      {"timestamp negative", R"({"protocol":2,"id":")" + kId + R"(","source_device":")" + kSource +
                                 R"(","timestamp":-5,"type":"device.ping"})"},
      {"timestamp fraction", R"({"protocol":2,"id":")" + kId + R"(","source_device":")" + kSource +
                                 R"(","timestamp":1.5,"type":"device.ping"})"},
      {"id number", R"({"protocol":2,"id":7,"source_device":")" + kSource + R"(","timestamp":1,"type":"device.ping"})"},
      {"source null",
       R"({"protocol":2,"id":")" + kId + R"(","source_device":null,"timestamp":1,"type":"device.ping"})"},
      {"type not a string", kHead + R"("type":4})"},
      {"unknown type", kHead + R"("type":"device.shout"})"},
      {"type in other case", kHead + R"("type":"Device.Ping"})"},
      {"type with space", kHead + R"("type":"device.ping "})"},
      {"extra top-level member", kHead + R"("type":"device.ping","extra":1})"},
      {"extra top-level null member", kHead + R"("type":"device.ping","note":null})"},
      {"second id, same value", kHead + R"("type":"device.ping","id":")" + kId + R"("})"},
      {"second type, same value", kHead + R"("type":"device.ping","type":"device.ping"})"},
      {"second payload, same value", kHead + ack + p + ev + p + ev + "}"},
      {"empty payload on ping", kHead + R"("type":"device.ping","payload":{}})"},
      {"array payload on approve", kHead + R"("type":"pair.approve","payload":[]})"},
      {"false payload on deny", kHead + R"("type":"pair.deny","payload":false})"},
      {"ack without payload", kHead + ack + "}"},
      {"ack with null payload", kHead + ack + p + "null}"},
      {"ack with array payload", kHead + ack + p + "[" + ev + "]}"},
      {"ack with empty payload", kHead + ack + p + "{}}"},
      {"ack with extra payload member", kHead + ack + p + R"({"event_id":")" + kEvent + R"(","more":"x"})" + "}"},
      {"ack with repeated payload member",
       kHead + ack + p + R"({"event_id":")" + kEvent + R"(","event_id":")" + kEvent + R"("})" + "}"},
      {"ack event id number", kHead + ack + p + R"({"event_id":12})" + "}"},
      {"hello without payload", kHead + R"("type":"device.hello"})"},
      {"hello missing app_version", kHead + R"("type":"device.hello","payload":{"device_name":"A"}})"},
      {"hello name null", kHead + R"("type":"device.hello","payload":{"device_name":null,"app_version":"x"}})"},
      {"clipboard without payload", kHead + R"("type":"clipboard.text"})"},
      {"clipboard missing hash",
       kHead + R"("type":"clipboard.text","payload":{"event_id":")" + kEvent + R"(","content":"x"}})"},
      {"file.accept without payload", kHead + R"("type":"file.accept"})"},
      {"file.error with event_id", kHead + R"("type":"file.error","payload":{"event_id":")" + kTransfer + R"("}})"},
      {"offer port 65536", offer_head + R"("port":65536,"file_count":1,"total_bytes":1}})"},
      {"offer port -1", offer_head + R"("port":-1,"file_count":1,"total_bytes":1}})"},
      {"offer port string", offer_head + R"("port":"80","file_count":1,"total_bytes":1}})"},
      {"offer port float", offer_head + R"("port":80.0,"file_count":1,"total_bytes":1}})"},
      {"offer file_count 2^64", offer_head + R"("port":80,"file_count":18446744073709551616,"total_bytes":1}})"},
      {"offer total_bytes negative", offer_head + R"("port":80,"file_count":1,"total_bytes":-1}})"},
      {"offer missing total_bytes", offer_head + R"("port":80,"file_count":1}})"},
      {"offer extra member", offer_head + R"("port":80,"file_count":1,"total_bytes":1,"name":"a"}})"},
  };
  for (const auto& [name, text] : refused) {
    const auto read = Envelope::from_json(text);
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error(), KelmError::UnsupportedMessage) << name;
  }
}

// One validation case: change edits a valid envelope, and ok is the expected result of validate.
struct ValidateCase {
  std::string name;
  std::function<void(Envelope&)> change;
  bool ok;
};

// Returns a valid envelope for a variant index. Indices 0, 6 and 8 are built here; the rest reuse
// the write-case body at that index, rebuilding the whole list on each call.
Envelope valid_of(std::size_t index) {
  switch (index) {
    case 0: return envelope(body(Body::Hello{"Desk", "0.2.3"}));
    case 6: return envelope(body(clipboard("hi")));
    case 8: return envelope(body(offer()));
    default: return envelope(write_cases()[index].body);
  }
}

// Turns an edit of one body type into an edit of the envelope. std::get throws if the envelope
// holds another type, so each case's index must match T: 0 Hello, 6 Clipboard, 7 Ack, 8 FileOffer.
template <class T>
std::function<void(Envelope&)> on(std::function<void(T&)> f) {
  return [f](Envelope& e) { f(std::get<T>(e.body.value)); };
}

// Each header case runs on all 14 types, so header rules hold whatever the body. Only protocol 2
// passes, and the source must equal the expected one byte for byte. Ids pass in any letter case,
// in braces, with a lowercase `urn:uuid:` prefix, or as 32 bare digits, with any version digit.
// Timestamps are unrestricted.
TEST(EnvelopeValidate, HeaderChecks) {
  const std::vector<ValidateCase> cases = {
      {"as written", [](Envelope&) {}, true},
      {"protocol 3", [](Envelope& e) { e.protocol = 3; }, false},
      {"protocol 0", [](Envelope& e) { e.protocol = 0; }, false},
      {"source in upper case", [](Envelope& e) { e.source_device = "BM_" + std::string(64, 'A'); }, false},
      {"source differs in one letter's case", [](Envelope& e) { e.source_device.back() = 'A'; }, false},
      {"source empty", [](Envelope& e) { e.source_device.clear(); }, false},
      {"id upper case", [](Envelope& e) { e.id = "3F2A9C1E-5B7D-4E8F-9A0B-1C2D3E4F5A6B"; }, true},
      {"id in braces", [](Envelope& e) { e.id = "{" + kId + "}"; }, true},
      {"id as urn", [](Envelope& e) { e.id = "urn:uuid:" + kId; }, true},
      {"id as 32 digits", [](Envelope& e) { e.id = "3f2a9c1e5b7d4e8f9a0b1c2d3e4f5a6b"; }, true},
      {"id version 1", [](Envelope& e) { e.id = "3f2a9c1e-5b7d-1e8f-0a0b-1c2d3e4f5a6b"; }, true},
      {"id empty", [](Envelope& e) { e.id.clear(); }, false},
      {"id hyphen misplaced", [](Envelope& e) { e.id = "3f2a9c1e5-b7d-4e8f-9a0b-1c2d3e4f5a6b"; }, false},
      {"id non-hex digit", [](Envelope& e) { e.id = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6g"; }, false},
      {"id one brace", [](Envelope& e) { e.id = "{" + kId; }, false},
      {"id 31 digits", [](Envelope& e) { e.id = "3f2a9c1e5b7d4e8f9a0b1c2d3e4f5a6"; }, false},
      {"id upper-case urn prefix", [](Envelope& e) { e.id = "URN:UUID:" + kId; }, false},
      {"timestamp 0", [](Envelope& e) { e.timestamp = 0; }, true},
      {"timestamp far future", [](Envelope& e) { e.timestamp = UINT64_MAX; }, true},
  };
  for (std::size_t type = 0; type < 14; ++type) {
    for (const auto& c : cases) {
      auto e = valid_of(type);
      c.change(e);
      const auto status = e.validate(kSource);
      EXPECT_EQ(status.ok(), c.ok) << c.name << " on " << type_string(e.body);
      if (!status.ok()) {
        EXPECT_EQ(status.error(), KelmError::UnsupportedMessage);
      }
    }
  }
}

// Body field limits. device_name may hold at most 80 scalars, counted as characters not bytes: 80
// four-byte scalars pass while 81 ASCII letters fail. It must not be empty or only spaces and may
// hold no tab or U+0085. app_version is 0 to 32 bytes. Content is at most 32768 bytes, may not
// hold NUL but may hold other controls, and its hash must be lowercase and match. The token must
// be exactly 64 hex digits of any case. The port must be at least 1, file_count at most 100000,
// and total_bytes is unlimited.
TEST(EnvelopeValidate, BodyChecks) {
  using H = Body::Hello;
  using C = Body::Clipboard;
  using O = Body::FileOffer;
  const std::vector<std::pair<std::size_t, ValidateCase>> cases = {
      {0, {"name with spaces around", on<H>([](H& b) { b.device_name = " Desk "; }), true}},
      {0, {"name empty", on<H>([](H& b) { b.device_name.clear(); }), false}},
      {0, {"name only spaces", on<H>([](H& b) { b.device_name = "   "; }), false}},
      {0, {"name with tab", on<H>([](H& b) { b.device_name = "Desk\tA"; }), false}},
      {0, {"name with U+0085", on<H>([](H& b) { b.device_name = "Desk\xc2\x85"; }), false}},
      {0,
       {"name of 80 scalars", on<H>([](H& b) {
          b.device_name.clear();
          // 80 appends of one four-byte scalar make 320 bytes, still accepted because the limit
          // counts scalars.
          for (int i = 0; i < 80; ++i) b.device_name += "\xf0\x9f\x98\x80";
        }),
        true}},
      {0, {"name of 81 characters", on<H>([](H& b) { b.device_name = std::string(81, 'n'); }), false}},
      {0, {"app version empty", on<H>([](H& b) { b.app_version.clear(); }), true}},
      {0, {"app version 32 bytes", on<H>([](H& b) { b.app_version = std::string(32, 'v'); }), true}},
      {0, {"app version 33 bytes", on<H>([](H& b) { b.app_version = std::string(33, 'v'); }), false}},
      {6, {"content of 32768 bytes", on<C>([](C& b) { b = clipboard(std::string(32768, '"')); }), true}},
      {6, {"content of 32769 bytes", on<C>([](C& b) { b = clipboard(std::string(32769, 'x')); }), false}},
      {6, {"content empty", on<C>([](C& b) { b = clipboard(""); }), true}},
      {6, {"content with U+0000", on<C>([](C& b) { b = clipboard(std::string("a\0b", 3)); }), false}},
      {6, {"content with other controls", on<C>([](C& b) { b = clipboard("a\tb\nc\x01\x1f\x7f"); }), true}},
      {6, {"event id not a uuid", on<C>([](C& b) { b.event_id = "copy-1"; }), false}},
      {6, {"event id in braces", on<C>([](C& b) { b.event_id = "{" + kEvent + "}"; }), true}},
      {6,
       {"hash in upper case", on<C>([](C& b) {
          // The cast to unsigned char keeps std::toupper defined for every byte value; uppercase
          // hex is refused even though it spells the same value.
          for (auto& ch : b.hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }),
        false}},
      {6, {"hash of other text", on<C>([](C& b) { b.hash = content_hash("other"); }), false}},
      {6, {"hash empty", on<C>([](C& b) { b.hash.clear(); }), false}},
      {7, {"ack event id not a uuid", on<Body::Ack>([](Body::Ack& b) { b.event_id = "x"; }), false}},
      {7, {"ack event id as urn", on<Body::Ack>([](Body::Ack& b) { b.event_id = "urn:uuid:" + kEvent; }), true}},
      {8, {"offer event id bad", on<O>([](O& b) { b.event_id = "nope"; }), false}},
      {8, {"offer transfer id bad", on<O>([](O& b) { b.transfer_id = kTransfer + "0"; }), false}},
      {8, {"token 63 digits", on<O>([](O& b) { b.token.pop_back(); }), false}},
      {8, {"token 65 digits", on<O>([](O& b) { b.token += "a"; }), false}},
      {8, {"token with g", on<O>([](O& b) { b.token.back() = 'g'; }), false}},
      {8, {"token with non-ASCII", on<O>([](O& b) { b.token = std::string(62, 'a') + "\xc3\xa9"; }), false}},
      {8, {"token lower case", on<O>([](O& b) { b.token = std::string(64, 'f'); }), true}},
      {8, {"port 0", on<O>([](O& b) { b.port = 0; }), false}},
      {8, {"port 1", on<O>([](O& b) { b.port = 1; }), true}},
      {8, {"file count 100000", on<O>([](O& b) { b.file_count = 100000; }), true}},
      {8, {"file count 100001", on<O>([](O& b) { b.file_count = 100001; }), false}},
      {8, {"total bytes any", on<O>([](O& b) { b.total_bytes = UINT64_MAX; }), true}},
  };
  for (const auto& [type, c] : cases) {
    auto e = valid_of(type);
    c.change(e);
    const auto status = e.validate(kSource);
    EXPECT_EQ(status.ok(), c.ok) << c.name;
    if (!status.ok()) {
      EXPECT_EQ(status.error(), KelmError::UnsupportedMessage) << c.name;
    }
  }
  // Each transfer-id message checks its id.
  for (std::size_t type = 9; type < 14; ++type) {
    // Indices 9 to 13 are the transfer-id messages: accept, reject, cancel, complete and error.
    auto e = valid_of(type);
    std::visit(
        [](auto& b) {
          // The requires check keeps the assignment only for alternatives that have a transfer_id
          // member; for any other type the lambda does nothing.
          if constexpr (requires { b.transfer_id; }) b.transfer_id = "not-a-uuid";
        },
        e.body.value);
    // validate's result is compared with the error value directly.
    EXPECT_EQ(e.validate(kSource), KelmError::UnsupportedMessage) << type_string(e.body);
  }
}

// Parsing accepts any protocol value in range, and only validate insists on 2.
TEST(EnvelopeValidate, ReadProtocol3FailsOnlyAtValidation) {
  const auto read = Envelope::from_json(R"({"protocol":3,"id":")" + kId + R"(","source_device":")" + kSource +
                                        R"(","timestamp":1,"type":"device.ping"})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->protocol, 3);
  EXPECT_EQ(read->validate(kSource), KelmError::UnsupportedMessage);
}

// make sets protocol 2, the given source, the current system-clock second (checked against
// readings taken before and after) and the body. It also generates a fresh id: 36 lowercase hex
// characters with hyphens at 8, 13, 18 and 23. The id has version digit 4 at position 14 and a
// variant digit of 8, 9, a or b at 19. Two calls yield different ids, and the result passes
// validate.
TEST(EnvelopeMake, FillsHeaderAndMovesBody) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto e = Envelope::make(kSource, body(Body::Ack{kEvent}));
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(e.protocol, 2);
  EXPECT_EQ(e.source_device, kSource);
  EXPECT_GE(e.timestamp, static_cast<std::uint64_t>(before));
  EXPECT_LE(e.timestamp, static_cast<std::uint64_t>(after));
  EXPECT_EQ(e.body, body(Body::Ack{kEvent}));
  ASSERT_EQ(e.id.size(), 36u);
  for (std::size_t i = 0; i < e.id.size(); ++i) {
    const char c = e.id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << e.id;
    }
  }
  EXPECT_EQ(e.id[14], '4') << "version 4";
  EXPECT_NE(std::string("89ab").find(e.id[19]), std::string::npos) << "RFC 4122 variant";
  EXPECT_TRUE(e.validate(kSource).ok());
  EXPECT_NE(Envelope::make(kSource, body(Body::Ping{})).id, Envelope::make(kSource, body(Body::Ping{})).id);
}

TEST(EnvelopeMake, TimestampDropsFractionsAndIsZeroBeforeEpoch) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // Each case pairs an instant given to make with the timestamp it must record.
  const struct {
    system_clock::time_point at;
    std::uint64_t seconds;
  } cases[] = {
      {system_clock::time_point{milliseconds{1700000000999}}, 1700000000},
      {system_clock::time_point{milliseconds{0}}, 0},
      {system_clock::time_point{milliseconds{-500}}, 0},
      {system_clock::time_point{milliseconds{-86400000}}, 0},
  };
  // Fractions are dropped, so 1700000000999 ms becomes 1700000000. Any instant before the epoch,
  // whether half a second or a whole day, gives 0.
  for (const auto& c : cases) {
    EXPECT_EQ(Envelope::make(kSource, body(Body::Ping{}), c.at).timestamp, c.seconds);
  }
}

}  // namespace
