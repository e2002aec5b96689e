#pragma once

// DNS message wire format as multicast DNS uses it: names with compression,
// the record types DNS-SD needs (A, PTR, TXT, SRV) and opaque data for the
// rest. Packets come from anyone on the link, so parsing is bounded and
// refuses anything malformed as a whole.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ip/ip.hpp"

namespace kelm::platform::mdns::dns {

using platform::ip::Ipv4;

enum RecordType : std::uint16_t {
  kA = 1,
  kPtr = 12,
  kTxt = 16,
  kAaaa = 28,
  kSrv = 33,
  kNsec = 47,
  kAny = 255,
};
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kClassAny = 255;
// The top bit of a question's class asks for a unicast answer; of a record's
// class it says "flush other records of this name and type".
constexpr std::uint16_t kTopBit = 0x8000;

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxNameWire = 255;

// A domain name as its labels (without the empty root label). Labels are raw
// bytes and may hold dots. Comparison ignores ASCII case.
struct Name {
  std::vector<std::string> labels;

  // Dotted text with a final dot; dots and backslashes inside a label are
  // escaped with a backslash ("My\.Box._http._tcp.local.").
  std::string text() const;
  // The lowercase text, for use as a key.
  std::string key() const;
  // Reads dotted text (final dot optional; "\." and "\\" escapes). Fails on
  // empty labels, labels over 63 bytes or a name over 255 bytes on the wire.
  static std::optional<Name> parse(std::string_view text);
  std::size_t wire_size() const;

  bool operator==(const Name& o) const;
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const Srv& o) const = default;
};

struct Txt {
  std::vector<std::string> strings;  // each at most 255 bytes
  bool operator==(const Txt& o) const = default;
};

struct Opaque {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Opaque& o) const = default;
};

using RData = std::variant<Ipv4, Name, Srv, Txt, Opaque>;  // A, PTR, SRV, TXT, other

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the unicast bit
  bool unicast_response = false;
  bool operator==(const Question& o) const = default;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  RData data;

  // Same name, type, class and data (TTL and flush bit aside).
  bool same_as(const Record& o) const;
  // The record data uncompressed, as it goes on the wire.
  std::vector<std::uint8_t> rdata_bytes() const;
  bool operator==(const Record& o) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  static constexpr std::uint16_t kResponse = 0x8000;
  static constexpr std::uint16_t kAuthoritative = 0x0400;
  static constexpr std::uint16_t kTruncated = 0x0200;

  bool is_response() const { return (flags & kResponse) != 0; }
  std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0x0F); }
  bool operator==(const Message& o) const = default;
};

// DNS compares names in ASCII without regard to case; other bytes as they are.
char ascii_lower(char c);
bool ascii_iequal(std::string_view a, std::string_view b);

// Largest packet multicast DNS allows; anything longer is refused.
constexpr std::size_t kMaxPacket = 9000;

// Decodes one packet; nullopt when it is malformed in any part.
std::optional<Message> parse(std::span<const std::uint8_t> packet);

// Encodes with name compression (owner names and names inside PTR and SRV
// data). Labels are assumed valid (Name::parse or parsed packets make them).
std::vector<std::uint8_t> serialize(const Message& m);

}  // namespace kelm::platform::mdns::dns
