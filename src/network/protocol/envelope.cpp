/*
 * Turns control-channel envelopes into JSON and back, and checks them. Each body alternative maps
 * by variant index to a type string, and through a per-type fields() tuple of member pointers to
 * its payload members; to_json and from_json walk the same tuples, so writer and reader share one
 * description. to_json reserves an upper bound first so its buffer is never reallocated. from_json
 * refuses unknown or repeated keys, missing header members and payloads with extra or missing
 * members; validate then checks protocol, sender, id and per-body rules. Every refusal gives the
 * same error.
 */
#include "network/protocol/envelope.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "network/protocol/recent_ids.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/system/hex.hpp"
#include "platform/system/uuid.hpp"
#include "security/identity/identity.hpp"

namespace kelm::network::protocol {
namespace {

namespace json = platform::json;
using error::KelmError;
using Variant = decltype(Body::value);

// One error for every refusal, so a caller cannot tell which check failed.
constexpr KelmError kRefused = KelmError::UnsupportedMessage;

// Indexed like the variant's alternatives.
constexpr std::array<std::string_view, 14> kTypeStrings = {
    "device.hello",  "pair.approve", "pair.deny",   "pair.ready",  "device.ping", "device.pong",   "clipboard.text",
    "clipboard.ack", "file.offer",   "file.accept", "file.reject", "file.cancel", "file.complete", "file.error",
};
// Adding a variant alternative without its type string fails the build here.
static_assert(kTypeStrings.size() == std::variant_size_v<Variant>);

// One payload member: its JSON name and where it lives in the body.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

// Deduces both the owning type and the member type from the member pointer, so the tuples below
// need no explicit types.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

// Payload members of each variant, in wire order. The writer and the reader
// both walk these, so the two cannot disagree.
constexpr auto fields(std::type_identity<Body::Hello>) {
  return std::tuple{field("device_name", &Body::Hello::device_name), field("app_version", &Body::Hello::app_version)};
}
// No payload members: to_json writes no payload, and from_json wants none.
constexpr auto fields(std::type_identity<Body::Approve>) { return std::tuple<>{}; }
constexpr auto fields(std::type_identity<Body::Deny>) { return std::tuple<>{}; }
constexpr auto fields(std::type_identity<Body::Ready>) { return std::tuple<>{}; }
constexpr auto fields(std::type_identity<Body::Ping>) { return std::tuple<>{}; }
constexpr auto fields(std::type_identity<Body::Pong>) { return std::tuple<>{}; }
constexpr auto fields(std::type_identity<Body::Clipboard>) {
  return std::tuple{field("event_id", &Body::Clipboard::event_id), field("content", &Body::Clipboard::content),
                    field("hash", &Body::Clipboard::hash)};
}
constexpr auto fields(std::type_identity<Body::Ack>) { return std::tuple{field("event_id", &Body::Ack::event_id)}; }
// Tuple order is the order to_json writes; port is a uint16_t, so the reader refuses values above
// 65535.
constexpr auto fields(std::type_identity<Body::FileOffer>) {
  return std::tuple{
      field("event_id", &Body::FileOffer::event_id),     field("transfer_id", &Body::FileOffer::transfer_id),
      field("token", &Body::FileOffer::token),           field("port", &Body::FileOffer::port),
      field("file_count", &Body::FileOffer::file_count), field("total_bytes", &Body::FileOffer::total_bytes)};
}
constexpr auto fields(std::type_identity<Body::FileAccept>) {
  return std::tuple{field("transfer_id", &Body::FileAccept::transfer_id)};
}
constexpr auto fields(std::type_identity<Body::FileReject>) {
  return std::tuple{field("transfer_id", &Body::FileReject::transfer_id)};
}
constexpr auto fields(std::type_identity<Body::FileCancel>) {
  return std::tuple{field("transfer_id", &Body::FileCancel::transfer_id)};
}
constexpr auto fields(std::type_identity<Body::FileComplete>) {
  return std::tuple{field("transfer_id", &Body::FileComplete::transfer_id)};
}
constexpr auto fields(std::type_identity<Body::FileError>) {
  return std::tuple{field("transfer_id", &Body::FileError::transfer_id)};
}

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<decltype(fields(std::type_identity<T>{}))>;

// Calls `f(name, value)` for each payload member of the body, in wire order.
template <class T, class F>
void for_each_field(T& body, F&& f) {
  // The fold calls f once per field in tuple order; T is const when writing and non-const when
  // reading, hence remove_const to find the fields overload.
  std::apply([&](const auto&... fd) { (f(fd.name, body.*(fd.member)), ...); },
             fields(std::type_identity<std::remove_const_t<T>>{}));
}

// Length of a string once escaped by json::append_string, quotes included.
std::size_t escaped_size(std::string_view s) {
  // Starts at 2 for the surrounding quotes.
  std::size_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

// The widest unsigned 64-bit value, 18446744073709551615, has 20 digits.
constexpr std::size_t kMaxNumberDigits = 20;
// Keys, punctuation, numbers and the longest type string of the header.
constexpr std::size_t kHeaderBound = 128;

template <class M>
std::size_t value_bound(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return escaped_size(v);
  } else {
    return kMaxNumberDigits;
  }
}

std::size_t json_bound(const Envelope& e) {
  // The fixed header bound plus the two header strings whose length varies.
  std::size_t n = kHeaderBound + escaped_size(e.id) + escaped_size(e.source_device);
  std::visit(
      [&](const auto& b) {
        // Added even for bodies that write no payload, which only overestimates.
        n += 16;  // ,"payload":{ }
        // Each member adds its escaped name, two bytes for the colon and separating comma, and its
        // value bound.
        for_each_field(b, [&](std::string_view name, const auto& v) { n += escaped_size(name) + 2 + value_bound(v); });
      },
      e.body.value);
  return n;
}

template <class M>
void append_value(std::string& out, const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    json::append_string(out, v);
  } else {
    json::append_uint(out, v);
  }
}

// Strings must be JSON strings; numbers must be non-negative integers within M's range, so 70000
// is refused for the port.
template <class M>
bool read_value(const json::Value& v, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    const auto* s = v.if_string();
    if (s == nullptr) return false;
    out = *s;
    return true;
  } else {
    static_assert(std::is_unsigned_v<M>);
    // Integers only: a float such as 1.0 is never taken for one.
    const auto u = v.to_u64();
    if (!u || *u > std::numeric_limits<M>::max()) return false;
    out = static_cast<M>(*u);
    return true;
  }
}

// The body of variant I from the "payload" member (nullptr when absent).
template <std::size_t I>
std::optional<Body> read_body_as(const json::Value* payload) {
  using T = std::variant_alternative_t<I, Variant>;
  // Value-initialised, so zero-field bodies are returned as they are.
  T body{};
  // The wire form of a field-less body is a missing or null payload; anything else is refused.
  if constexpr (field_count<T> == 0) {
    // Absent or null only; an empty object is still a payload.
    if (payload != nullptr && !payload->is_null()) return std::nullopt;
  } else {
    if (payload == nullptr) return std::nullopt;
    const auto* obj = payload->if_object();
    // Every field found and no more members than fields: nothing else is there.
    if (obj == nullptr || obj->size() != field_count<T>) return std::nullopt;
    bool ok = true;
    // A fold cannot stop early, so ok short-circuits the remaining fields after the first miss.
    for_each_field(body, [&](std::string_view name, auto& v) {
      if (!ok) return;
      // Looked up by name, so member order in the received object does not matter.
      const auto* member = payload->find(name);
      ok = member != nullptr && read_value(*member, v);
    });
    if (!ok) return std::nullopt;
  }
  Body out;
  // emplace by index rather than by type picks exactly alternative I.
  out.value.template emplace<I>(std::move(body));
  return out;
}

// Turns the runtime index into a compile-time one: the fold stops at the matching I, and an index
// past the variant leaves nullopt.
std::optional<Body> read_body(std::size_t index, const json::Value* payload) {
  std::optional<Body> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (out = read_body_as<I>(payload), true) : false) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
  return out;
}

bool is_uuid(std::string_view text) { return platform::system::parse_uuid(text).has_value(); }

error::Status check(bool ok) {
  if (!ok) return kRefused;
  return error::success();
}

// The name goes through the identity rules; the version is bounded by its byte length.
error::Status validate_body(const Body::Hello& b) {
  KELM_TRY(security::identity::validate_name(b.device_name));
  return check(b.app_version.size() <= kMaxAppVersionBytes);
}

// Content is bounded, free of NUL bytes and must hash to the stated value, so content and hash
// that disagree are refused.
error::Status validate_body(const Body::Clipboard& b) {
  return check(b.content.size() <= kMaxClipboardBytes && b.content.find('\0') == std::string::npos &&
               is_uuid(b.event_id) && b.hash == content_hash(b.content));
}

error::Status validate_body(const Body::Ack& b) { return check(is_uuid(b.event_id)); }

// The 64-hex-digit rule matches the form make_token produces from two unhyphenated UUIDs; port 0
// is refused because the receiver connects to it.
error::Status validate_body(const Body::FileOffer& b) {
  return check(is_uuid(b.event_id) && is_uuid(b.transfer_id) && b.token.size() == 64 &&
               std::all_of(b.token.begin(), b.token.end(), platform::system::is_hex_digit) && b.port != 0 &&
               b.file_count <= kMaxOfferFileCount);
}

// Covers the five transfer_id-only bodies; FileOffer also has transfer_id, but its non-template
// overload is the better match and wins.
template <class T>
requires requires(const T& t) { t.transfer_id; }
error::Status validate_body(const T& b) { return check(is_uuid(b.transfer_id)); }

// Field-less bodies such as Ping always pass.
template <class T>
requires(field_count<T> == 0) error::Status validate_body(const T&) { return error::success(); }

}  // namespace

std::string_view type_string(const Body& body) noexcept { return kTypeStrings[body.value.index()]; }

Envelope Envelope::make(std::string source_device, Body body) {
  return make(std::move(source_device), std::move(body), std::chrono::system_clock::now());
}

// Whole seconds since the epoch; a time at or before the epoch gives 0 rather than a wrapped
// negative count. Each call draws a fresh UUID id.
Envelope Envelope::make(std::string source_device, Body body, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  std::uint64_t seconds = 0;
  if (since_epoch.count() > 0) {
    seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  }
  Envelope e;
  e.protocol = kProtocolVersion;
  e.id = platform::system::new_uuid();
  e.source_device = std::move(source_device);
  e.timestamp = seconds;
  e.body = std::move(body);
  return e;
}

std::string Envelope::to_json() const {
  std::string out;
  out.reserve(json_bound(*this));
  // Kept only for the assertion below; it compiles out under NDEBUG.
  [[maybe_unused]] const auto capacity = out.capacity();

  json::ObjectWriter w(out);
  // Header members come first, in this order; the reader accepts them in any order.
  w.uint("protocol", protocol)
      .string("id", id)
      .string("source_device", source_device)
      .uint("timestamp", timestamp)
      .string("type", type_string(body));
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        // Writes a payload object only for bodies with fields, matching the reader's rule that
        // field-less bodies have none.
        if constexpr (field_count < T >> 0) {
          json::ObjectWriter payload(w.member("payload"));
          for_each_field(b, [&](std::string_view name, const auto& v) { append_value(payload.member(name), v); });
          // The payload object is closed before the outer one so the braces nest.
          payload.close();
        }
      },
      body.value);
  w.close();

  // A reallocation would leave a stray copy of the plaintext behind.
  assert(out.capacity() == capacity);
  return out;
}

error::Result<Envelope> Envelope::from_json(std::string_view text) {
  // The reader refuses repeated keys, trailing data and invalid UTF-8.
  const auto parsed = json::parse(text, json::ParseOptions{});
  if (!parsed) return kRefused;
  const auto* object = parsed->if_object();
  if (object == nullptr) return kRefused;

  const json::Value* protocol_v = nullptr;
  const json::Value* id_v = nullptr;
  const json::Value* source_v = nullptr;
  const json::Value* timestamp_v = nullptr;
  const json::Value* type_v = nullptr;
  const json::Value* payload_v = nullptr;
  // Each known key fills its own slot; the first unknown key refuses the whole message.
  for (const auto& [key, value] : *object) {
    const json::Value** slot = nullptr;
    if (key == "protocol") {
      slot = &protocol_v;
    } else if (key == "id") {
      slot = &id_v;
    } else if (key == "source_device") {
      slot = &source_v;
    } else if (key == "timestamp") {
      slot = &timestamp_v;
    } else if (key == "type") {
      slot = &type_v;
    } else if (key == "payload") {
      slot = &payload_v;
    } else {
      return kRefused;
    }
    // A second occurrence of a key is refused here as well.
    if (*slot != nullptr) return kRefused;
    *slot = &value;
  }
  // The payload is left optional here; whether it may be missing depends on the body type.
  if (protocol_v == nullptr || id_v == nullptr || source_v == nullptr || timestamp_v == nullptr || type_v == nullptr) {
    return kRefused;
  }

  Envelope e;
  // The id and source are only read as strings here; their format is checked in validate.
  if (!read_value(*protocol_v, e.protocol) || !read_value(*id_v, e.id) || !read_value(*source_v, e.source_device) ||
      !read_value(*timestamp_v, e.timestamp)) {
    return kRefused;
  }
  const auto* type = type_v->if_string();
  if (type == nullptr) return kRefused;
  const auto found = std::find(kTypeStrings.begin(), kTypeStrings.end(), *type);
  if (found == kTypeStrings.end()) return kRefused;
  // The position in kTypeStrings is the variant index, so the type string alone picks the body
  // reader.
  auto body = read_body(static_cast<std::size_t>(found - kTypeStrings.begin()), payload_v);
  if (!body) return kRefused;
  e.body = std::move(*body);
  return e;
}

// Checks run from protocol to sender to id to body, so a mismatched sender is refused before the
// body is looked at; the sender must equal expected_source exactly.
error::Status Envelope::validate(std::string_view expected_source) const {
  if (protocol != kProtocolVersion) return kRefused;
  if (source_device != expected_source) return kRefused;
  if (!is_uuid(id)) return kRefused;
  return std::visit([](const auto& b) { return validate_body(b); }, body.value);
}

}  // namespace kelm::network::protocol
