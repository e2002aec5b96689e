/*
 * Works out the user's preferred language tags from the environment and picks an interface
 * language from them. Environment values become tags through tag_of_locale, LanguageCache reads
 * them once per process, and resolve_language normalises each tag with ICU (trimmed, lower case,
 * split at "-") to compare its first subtag with the interface codes, sending Chinese tags to a
 * script-then-region choice.
 */
#include "i18n/i18n.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cstdlib>

namespace kelm::i18n {

namespace {

// Caps how many LANGUAGE entries are visited, dropped ones included, so a very long variable
// cannot grow the list without bound.
constexpr std::size_t kMaxPreferred = 64;

// Invalid UTF-8 sequences become U+FFFD, one for each maximal ill-formed part.
std::string repair_utf8(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

// One LANGUAGE entry or locale name as a tag: "pt_BR.UTF-8@euro" gives "pt-BR".
std::optional<std::string> tag_of_locale(std::string_view name) {
  // Cuts at the first "." or "@", dropping codeset and modifier; "C.UTF-8" becomes "C" and so
  // names no language.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return repair_utf8(tag);
}

bool is_white(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Trimmed, "_" as "-", Unicode lower case, split at "-".
std::vector<std::string> subtags_of(const std::string& tag) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(tag);
  int32_t start = 0;
  int32_t end = u.length();
  while (start < end && is_white(u.char32At(start))) start = u.moveIndex32(start, 1);
  // Steps back a whole code point at a time, so a surrogate pair is never split while trimming
  // trailing whitespace.
  while (end > start) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!is_white(u.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString t = u.tempSubStringBetween(start, end);
  t.findAndReplace(u"_", u"-");
  t.toLower(icu::Locale::getRoot());
  std::string lower;
  t.toUTF8String(lower);

  std::vector<std::string> parts;
  std::size_t from = 0;
  // Empty parts are kept: an empty tag gives one empty subtag, so the list always has a front
  // element.
  for (;;) {
    std::size_t dash = lower.find('-', from);
    parts.push_back(lower.substr(from, dash == std::string::npos ? std::string::npos : dash - from));
    if (dash == std::string::npos) break;
    from = dash + 1;
  }
  return parts;
}

std::string_view chinese(const std::vector<std::string>& subtags) {
  auto any = [&](std::initializer_list<std::string_view> names) {
    for (const auto& s : subtags) {
      for (auto n : names) {
        if (s == n) return true;
      }
    }
    return false;
  };
  // A script outranks a region: zh-Hans-TW is simplified.
  if (any({"hans"}) || any({"chs"})) return "zh-Hans";
  // Without a simplified marker, a traditional marker or the region TW, HK or MO picks
  // traditional; a bare "zh" stays simplified.
  if (any({"hant"}) || any({"cht"}) || any({"tw", "hk", "mo"})) return "zh-Hant";
  return "zh-Hans";
}

}  // namespace

std::optional<std::size_t> translation_index(std::string_view code) noexcept {
  // Starts at 1 to skip "en", so "ja" at position 3 gives column 2.
  for (std::size_t i = 1; i < LANGUAGES.size(); ++i) {
    if (LANGUAGES[i] == code) return i - 1;
  }
  return std::nullopt;
}

std::vector<std::string> preferred_languages_from(const EnvLookup& env) {
  std::vector<std::string> tags;
  if (const char* list = env("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    // Each colon-separated entry counts toward the cap, empty or rejected ones too: "de::fr" takes
    // three visits and yields "de" and "fr".
    for (std::size_t visited = 0; visited < kMaxPreferred && !rest.empty(); ++visited) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (auto tag = tag_of_locale(entry)) tags.push_back(std::move(*tag));
    }
    // A LANGUAGE holding only C, POSIX or empty entries falls through to the locale variables.
    if (!tags.empty()) return tags;
  }
  // The messages locale is the first of these that is set and not empty;
  // when it is C or POSIX the user named no language at all.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = env(name);
    if (value == nullptr || *value == '\0') continue;
    if (auto tag = tag_of_locale(value)) tags.push_back(std::move(*tag));
    // Stops at the first variable that is set, even when it names no language, so LANG is never
    // read when LC_ALL is C.
    break;
  }
  return tags;
}

std::vector<std::string> preferred_languages() {
  return preferred_languages_from([](const char* name) -> const char* { return std::getenv(name); });
}

std::vector<std::string> LanguageCache::get() const {
  std::call_once(once_, [this] {
    tags_ = source_();
    // An empty result from the source becomes a single "en", which is what keeps get() from ever
    // returning an empty list.
    if (tags_.empty()) tags_.push_back("en");
    filled_.store(true, std::memory_order_release);
  });
  return tags_;
}

const LanguageCache PREFERENCES{[] { return preferred_languages(); }};

std::vector<std::string> system_languages() { return PREFERENCES.get(); }

std::string_view resolve_language(const std::vector<std::string>& tags) {
  // Every interface code but the two Chinese ones is a bare language subtag.
  static constexpr std::string_view kPlain[] = {"en", "ja", "ko", "de", "fr", "es", "pt", "it", "ru", "ar"};
  for (const auto& tag : tags) {
    std::vector<std::string> subtags = subtags_of(tag);
    // The primary subtag, already lower case, so "DE-at" matches "de"; an "en" tag wins over any
    // later tag.
    const std::string& first = subtags.front();
    if (first == "zh") return chinese(subtags);
    for (std::string_view code : kPlain) {
      if (first == code) return code;
    }
  }
  return LANGUAGES[0];
}

}  // namespace kelm::i18n
