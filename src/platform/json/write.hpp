#pragma once

// Compact JSON writing straight into a buffer, for records whose text must be
// exact byte for byte (keys in declaration order, no spaces).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::platform::json {

// Appends `utf8` as a JSON string, quotes included. Escapes only what JSON
// requires: \" \\ \n \r \t \b \f, other characters below U+0020 as \u00xx
// (lower-case hex); every other byte, DEL and non-ASCII included, is copied
// unchanged. The text is expected to be valid UTF-8 already.
void append_string(std::string& out, std::string_view utf8);

// Appends `"key":`.
void append_key(std::string& out, std::string_view key);

void append_bool(std::string& out, bool b);
void append_uint(std::string& out, std::uint64_t u);
void append_int(std::string& out, std::int64_t i);

// Writes one object member by member, in the order of the calls:
//   ObjectWriter w(out); w.string("type", t).uint("port", p); w.close();
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter& string(std::string_view key, std::string_view value);
  // An absent text is written as null.
  ObjectWriter& optional_string(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& uint(std::string_view key, std::uint64_t value);
  // A value already written as JSON text.
  ObjectWriter& raw(std::string_view key, std::string_view json);
  // Starts a member whose value the caller appends to the buffer itself.
  std::string& member(std::string_view key);
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace kelm::platform::json
