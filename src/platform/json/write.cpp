/*
 * Serializes strings, booleans and integers as compact JSON text appended to a caller's buffer;
 * ObjectWriter builds one object from them. Its member() is the single place that emits the comma
 * and the key, writing a comma before every member but the first, so each typed method only
 * appends its value after it.
 */
#include "platform/json/write.hpp"

#include <charconv>

namespace kelm::platform::json {

void append_string(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  // Bytes that need no escape are copied in runs: each escape first flushes the run up to it, then
  // restarts the run just past it.
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // Bytes 0x80 and above pass here too because c is unsigned, so multi-byte UTF-8 is copied
    // untouched.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(utf8.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
  }
  out.append(utf8.data() + run, utf8.size() - run);
  out += '"';
}

void append_key(std::string& out, std::string_view key) {
  append_string(out, key);
  out += ':';
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void append_uint(std::string& out, std::uint64_t u) {
  // 24 bytes hold any 64-bit integer: at most 20 digits, or 19 digits plus a minus sign.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

std::string& ObjectWriter::member(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  append_key(out_, key);
  return out_;
}

ObjectWriter& ObjectWriter::string(std::string_view key, std::string_view value) {
  append_string(member(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::optional_string(std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    append_string(member(key), *value);
  } else {
    member(key) += "null";
  }
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view key, bool value) {
  append_bool(member(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::uint(std::string_view key, std::uint64_t value) {
  append_uint(member(key), value);
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view key, std::string_view json) {
  member(key) += json;
  return *this;
}

}  // namespace kelm::platform::json
