/*
 * Builds the failure text for record readers. Values are described by kind, and strings are quoted
 * with escapes chosen by ICU character properties. Floats get their shortest round-trip digits in
 * plain or exponent form. FieldSet tracks which fields were given and turns unknown, repeated and
 * absent keys into those messages.
 */
#include "platform/json/describe.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>

namespace kelm::platform::json {
namespace {

void append_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

// Characters shown as they are inside a quoted description.
bool printable(char32_t c) {
  // Control characters and DEL are never shown as they are; the rest of ASCII is, with no ICU
  // lookup.
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0xE01F0) return false;  // private-use planes and unassigned tail
  // Above ASCII the ICU general category decides, so a no-break space (U+00A0, a space separator)
  // is escaped while the ASCII space is not.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

// Decodes one code point at s[i] and advances i; nullopt (advancing one byte)
// for malformed input, which the parser never produces.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The lead byte gives the sequence length: below 0x80 one byte, C0 to DF two, E0 to EF three, F0
  // to F7 four. A continuation byte (80 to BF) or F8 and above cannot start one.
  const std::size_t len = c < 0x80 ? 1 : c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  // The lead byte's payload bits are kept, then six bits come from each continuation byte: C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

std::string list_of(std::string_view word, std::string_view value, std::span<const std::string_view> expected,
                    std::string_view none) {
  std::string out;
  // For example "unknown field `x`, expected `a` or `b`".
  out.append("unknown ").append(word).append(" `").append(value).append("`, ");
  if (expected.empty()) {
    out.append(none);
  } else {
    out.append("expected ").append(one_of(expected));
  }
  return out;
}

}  // namespace

std::string quote_for_description(std::string_view utf8) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    const auto decoded = next_code_point(utf8, i);
    if (!decoded) {
      append_hex_escape(out, 0xFFFD);
      continue;
    }
    const char32_t c = *decoded;
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    // Combining marks are escaped even when printable, so they cannot visually join the quote or
    // the previous character.
    const bool combining = c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
    if (!combining && printable(c)) {
      // A shown character is copied as its original UTF-8 bytes, from start up to i.
      out.append(utf8.substr(start, i - start));
    } else {
      append_hex_escape(out, c);
    }
  }
  out += '"';
  return out;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

  // The shortest digits that read back to d, as d.ddde±x.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string out;
  std::string digits;
  // The sign is copied out and the decimal point dropped, leaving only the significant digits:
  // "-1.25e+03" gives out "-" and digits "125".
  for (char c : sci.substr(0, e_pos)) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  // atoi reads the exponent with its sign and leading zeros, "+03" as 3.
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - length + 1;  // value = digits * 10^k
  const int kk = length + k;         // 10^(kk-1) <= value < 10^kk

  // Whole numbers below 1e16 get trailing zeros and ".0". For 100: digits "1", exp10 2, k 2, kk 3,
  // so "1" + "00" + ".0" = "100.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int: return "integer `" + std::to_string(*v.to_i64()) + "`";
    case Value::Kind::Uint: return "integer `" + std::to_string(*v.to_u64()) + "`";
    case Value::Kind::Float: return "floating point `" + format_float(*v.if_float()) + "`";
    case Value::Kind::String: return "string " + quote_for_description(*v.if_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  // Reached only for a kind value outside the listed cases.
  return "null";
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  const auto tick = [&](std::string_view n) { out.append("`").append(n).append("`"); };
  if (names.size() == 1) {
    tick(names[0]);
  } else if (names.size() == 2) {
    tick(names[0]);
    out += " or ";
    tick(names[1]);
  } else if (names.size() > 2) {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      tick(names[i]);
    }
  }
  return out;
}

std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

std::string invalid_type(const Value& v, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(describe(v)).append(", expected ").append(expected);
  return out;
}

std::string missing_field(std::string_view field) {
  std::string out = "missing field `";
  out.append(field).append("`");
  return out;
}

std::string duplicate_field(std::string_view field) {
  std::string out = "duplicate field `";
  out.append(field).append("`");
  return out;
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  return list_of("field", field, expected, "there are no fields");
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  return list_of("variant", variant, expected, "there are no variants");
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out.append(std::to_string(length)).append(", expected ").append(expected);
  return out;
}

Read<bool> read_bool(const Value& v) {
  if (const bool* b = v.if_bool()) return *b;
  return Failure{invalid_type(v, "a boolean")};
}

Read<std::string> read_string(const Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  return Failure{invalid_type(v, "a string")};
}

FieldSet::FieldSet(std::span<const std::string_view> names) : names_(names), given_(names.size(), false) {}

// A linear search in declaration order. A field seen before fails as a duplicate without changing
// the set, and a key not in the list fails as unknown, with every name listed as expected.
std::variant<std::size_t, Failure> FieldSet::take(std::string_view key) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == key) {
      if (given_[i]) return Failure{duplicate_field(key)};
      given_[i] = true;
      return i;
    }
  }
  return Failure{unknown_field(key, names_)};
}

std::optional<Failure> FieldSet::missing() const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // Only the first field not given is reported, so a reader reports one missing field at a time.
    if (!given_[i]) return Failure{missing_field(names_[i])};
  }
  return std::nullopt;
}

}  // namespace kelm::platform::json
