#pragma once

// The rules a localisation catalog file must keep before the build embeds it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::tools::catalog {

inline constexpr std::size_t kTranslations = 11;
inline constexpr std::size_t kEntries = 172;

// The translation columns, for messages.
inline constexpr std::string_view kColumns[kTranslations] = {"zh-Hans", "zh-Hant", "ja", "ko", "de", "fr",
                                                             "es",      "pt",      "it", "ru", "ar"};

struct Problem {
  std::size_t line = 0;  // 1-based; 0 for the file as a whole
  std::string key;       // the entry's key when the line holds one
  std::string rule;      // what is wrong, in a short English phrase
};

struct Entry {
  std::string key;
  std::vector<std::string> translations;
};

struct Result {
  std::vector<Entry> entries;  // every entry that could be read, in file order
  std::vector<Problem> problems;
  bool ok() const { return problems.empty(); }
};

// Checks the whole text: one "{" line, one line per entry in the exact layout
// ("  \"key\": [\"t0\", ..., \"t10\"]," and no comma on the last), one "}"
// line ended by a line feed; well-formed UTF-8 and no escape sequences;
// unique keys; eleven translations, none empty or with white space at either
// end, each holding exactly its key's placeholders; `expected_entries` entries.
Result check(std::string_view text, std::size_t expected_entries = kEntries);

// "file:line: entry "key": rule".
std::string describe(const Problem& p, std::string_view file);

// The placeholders of a text ("{name}"), in order of appearance.
std::vector<std::string> placeholders(std::string_view text);

}  // namespace kelm::tools::catalog
