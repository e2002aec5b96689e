/*
 * Checks a localisation catalog line by line against one fixed layout, collecting every broken
 * rule as a Problem rather than stopping at the first. check first rejects malformed UTF-8 and a
 * missing final line feed. It then splits the text into lines, requires lone "{" and "}" lines
 * around the entries, and reads each entry line with read_entry, a hand-written reader for that
 * single layout. Each readable entry then goes through check_translations, which checks the count,
 * emptiness, white space at the ends, placeholder sets and stray braces. The program's general
 * JSON parser runs over the whole text only when nothing else has failed.
 */
#include "rules.hpp"

#include "platform/json/json.hpp"
#include "platform/system/utf8.hpp"

#include <algorithm>
#include <set>

namespace kelm::tools::catalog {

namespace {

// Only ASCII letters, digits and underscore count, so a brace pair around any other character is
// not a placeholder.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the placeholder starting at `i`, 0 when none does.
std::size_t placeholder_at(std::string_view s, std::size_t i) {
  // A placeholder is "{", one or more name characters, then "}". For "{count}" at i = 0, j stops
  // at 6 on the '}', and the length returned is 7. For "{}", j stays at i + 1, so 0 is returned.
  if (s[i] != '{') return 0;
  std::size_t j = i + 1;
  while (j < s.size() && is_name_char(s[j])) ++j;
  // j >= s.size() covers text that ends inside an open brace, such as "abc {name".
  if (j == i + 1 || j >= s.size() || s[j] != '}') return 0;
  return j + 1 - i;
}

bool has_stray_brace(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skipping a whole placeholder keeps its braces from being seen as stray. In "{{n}", the first
    // '{' is followed by '{', which is not a name character, so it is reported as stray.
    if (std::size_t n = placeholder_at(s, i)) {
      i += n - 1;
    } else if (s[i] == '{' || s[i] == '}') {
      return true;
    }
  }
  return false;
}

// Decodes the code point at `i` of well-formed UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* length) {
  auto b = static_cast<unsigned char>(s[i]);
  // The sequence length comes from the lead byte alone. This depends on check having already
  // rejected text that is not well-formed UTF-8. For example, é is C3 A9: n = 2 and c = (0x03 <<
  // 6) | 0x29 = 0xE9.
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *length = n;
  return c;
}

// The Unicode White_Space property.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs at least one byte, because it reads s[0] and s[size - 1]. check_translations only calls it
// after the empty case has been set aside.
bool white_at_an_end(std::string_view s) {
  std::size_t n = 0;
  if (is_white(decode_at(s, 0, &n))) return true;
  std::size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return is_white(decode_at(s, last, &n));
}

// Reads one JSON string without escapes at `pos`, advancing it. Gives false
// and a rule when there is none there.
bool read_string(std::string_view line, std::size_t& pos, std::string& out, std::string& rule) {
  if (pos >= line.size() || line[pos] != '"') {
    rule = "a JSON string was expected at column " + std::to_string(pos + 1);
    return false;
  }
  // Escapes are refused, so the bytes between the quotes are the string's exact value and can be
  // copied as one substring.
  std::size_t start = ++pos;
  for (; pos < line.size(); ++pos) {
    auto c = static_cast<unsigned char>(line[pos]);
    if (c == '"') {
      out.assign(line.substr(start, pos - start));
      ++pos;
      return true;
    }
    if (c == '\\') {
      rule = "an escape sequence at column " + std::to_string(pos + 1) + " (write the character itself)";
      return false;
    }
    // Bytes below 0x20 are rejected as JSON requires. Bytes from 0x80 up pass, because the whole
    // text has already been checked as UTF-8.
    if (c < 0x20) {
      rule = "a control character at column " + std::to_string(pos + 1);
      return false;
    }
  }
  rule = "a string is not closed";
  return false;
}

bool expect(std::string_view line, std::size_t& pos, std::string_view literal, std::string& rule) {
  // substr clamps at the end of the line, so a line too short for the literal fails here instead
  // of reading past it.
  if (line.substr(pos, literal.size()) != literal) {
    rule = "expected \"" + std::string(literal) + "\" at column " + std::to_string(pos + 1);
    return false;
  }
  pos += literal.size();
  return true;
}

// One entry line; `last` says whether it must go without the comma.
bool read_entry(std::string_view line, bool last, Entry& entry, std::string& rule) {
  std::size_t pos = 0;
  // The layout is two spaces, the key, ": [", then strings joined by ", ". The key is stored
  // before any later step fails, so a layout problem can still name its entry.
  if (!expect(line, pos, "  ", rule) || !read_string(line, pos, entry.key, rule) || !expect(line, pos, ": [", rule))
    return false;
  for (;;) {
    std::string t;
    if (!read_string(line, pos, t, rule)) return false;
    entry.translations.push_back(std::move(t));
    // After each string there must be either ']' or ", ". Because a string is read before ']' is
    // looked for, "[]" fails, and every entry holds at least one translation.
    if (pos < line.size() && line[pos] == ']') break;
    if (!expect(line, pos, ", ", rule)) return false;
  }
  ++pos;
  // Whatever follows ']' must be exactly "," or, on the last entry, nothing at all; trailing
  // spaces break the layout.
  std::string_view end = last ? "" : ",";
  if (line.substr(pos) != end) {
    rule = last ? "the last entry must end with \"]\" and no comma"
                : "an entry must end with \"],\" (a comma after every entry but the last)";
    return false;
  }
  return true;
}

void check_translations(const Entry& entry, std::size_t line, std::vector<Problem>& problems) {
  auto problem = [&](std::string rule) { problems.push_back({line, entry.key, std::move(rule)}); };
  // A wrong count is reported, but every translation present is still checked. Any beyond the
  // eleventh is labelled "extra".
  if (entry.translations.size() != kTranslations) {
    problem("holds " + std::to_string(entry.translations.size()) + " translations, not " +
            std::to_string(kTranslations));
  }
  // Both lists are sorted, so order may differ but repeats must match. For example, key "{n} of
  // {m}" accepts "{m}: {n}", while a key holding "{a}" twice needs "{a}" twice in each
  // translation.
  std::vector<std::string> wanted = placeholders(entry.key);
  std::sort(wanted.begin(), wanted.end());
  for (std::size_t i = 0; i < entry.translations.size(); ++i) {
    const std::string& t = entry.translations[i];
    std::string which = "translation " + std::to_string(i) + " (" +
                        std::string(i < kTranslations ? kColumns[i] : std::string_view("extra")) + ")";
    if (t.empty()) {
      problem(which + " is empty");
      // An empty translation skips the remaining checks, which also keeps white_at_an_end from
      // reading an empty string.
      continue;
    }
    if (white_at_an_end(t)) problem(which + " has white space at its start or end");
    std::vector<std::string> got = placeholders(t);
    std::sort(got.begin(), got.end());
    if (got != wanted) problem(which + " does not hold exactly the placeholders of its key");
    if (has_stray_brace(t)) problem(which + " has a brace that is not part of a placeholder");
  }
}

}  // namespace

std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::size_t n = placeholder_at(text, i)) {
      out.emplace_back(text.substr(i, n));
      i += n - 1;
    }
  }
  return out;
}

Result check(std::string_view text, std::size_t expected_entries) {
  Result result;
  auto& problems = result.problems;

  if (std::size_t bad = platform::system::first_invalid_utf8(text); bad != std::string_view::npos) {
    // The reported line is one more than the number of line feeds before the bad byte. The check
    // returns at once because every later step assumes valid UTF-8.
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + bad, '\n'));
    problems.push_back({line, "", "bytes that are not well-formed UTF-8 at byte " + std::to_string(bad)});
    return result;
  }
  // Requiring a final line feed also keeps the split below safe: find always succeeds, and no
  // empty last line is produced.
  if (text.empty() || text.back() != '\n') {
    problems.push_back({0, "", "the file must end with a line feed after \"}\""});
    return result;
  }

  std::vector<std::string_view> lines;
  // Lines exclude their line feed, but a carriage return stays part of the line and then breaks
  // the layout.
  for (std::size_t from = 0; from < text.size();) {
    std::size_t lf = text.find('\n', from);
    lines.push_back(text.substr(from, lf - from));
    from = lf + 1;
  }
  if (lines.size() < 2 || lines.front() != "{") {
    problems.push_back({1, "", "the first line must hold \"{\" alone"});
    return result;
  }
  if (lines.back() != "}") {
    problems.push_back({lines.size(), "", "the last line must hold \"}\" alone"});
    return result;
  }

  std::set<std::string, std::less<>> seen;
  // Entries are the lines between the braces. number is the 1-based file line, and the entry for
  // which i + 2 == lines.size() is the last one, which must have no comma.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::size_t number = i + 1;
    Entry entry;
    std::string rule;
    if (!read_entry(lines[i], i + 2 == lines.size(), entry, rule)) {
      problems.push_back({number, entry.key, "breaks the entry layout: " + rule});
      // An entry that breaks the layout is left out of result.entries. An entry with any other
      // problem is still recorded below.
      continue;
    }
    if (entry.key.empty()) problems.push_back({number, entry.key, "the key is empty"});
    // Duplicates are found by a failed insert. An empty key is reported as empty and also takes
    // part in the duplicate check.
    if (!seen.insert(entry.key).second) problems.push_back({number, entry.key, "the key is given twice"});
    check_translations(entry, number, problems);
    result.entries.push_back(std::move(entry));
  }
  // Counts every line between the braces, readable or not. For example, a 174-line file holds 172
  // entries.
  std::size_t count = lines.size() - 2;
  if (count != expected_entries) {
    problems.push_back(
        {0, "", "the catalog holds " + std::to_string(count) + " entries, not " + std::to_string(expected_entries)});
  }
  // The layout already implies it; this is the reader the program itself uses.
  if (problems.empty()) {
    // Runs only when no problem was found so far, including a wrong entry count.
    platform::json::ParseError error;
    auto value = platform::json::parse(text, {}, &error);
    if (!value || !value->is_object()) {
      problems.push_back({0, "", "does not parse as one JSON object: " + (value ? "not an object" : error.describe())});
    }
  }
  return result;
}

std::string describe(const Problem& p, std::string_view file) {
  std::string s(file);
  if (p.line != 0) s += ":" + std::to_string(p.line);
  s += ": ";
  if (!p.key.empty()) s += "entry \"" + p.key + "\": ";
  s += p.rule;
  return s;
}

}  // namespace kelm::tools::catalog
