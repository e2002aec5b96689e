#pragma once

// Interface languages, the system's preferred languages and the lookup of
// native texts (tray, application menu) in the localisation catalog.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelm::i18n {

// English first, then the catalog's eleven translation columns in order.
inline constexpr std::array<std::string_view, 12> LANGUAGES = {"en", "zh-Hans", "zh-Hant", "ja", "ko", "de",
                                                               "fr", "es",      "pt",      "it", "ru", "ar"};

// Catalog column of an interface code ("zh-Hans" 0 ... "ar" 10); nullopt for
// "en" and anything else. Codes match exactly, letter case included.
std::optional<std::size_t> translation_index(std::string_view code) noexcept;

// ---- System languages ------------------------------------------------------

// Reads one environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The user's preferred language tags from the environment: the LANGUAGE
// colon list, else the messages locale (LC_ALL, else LC_MESSAGES, else LANG).
// "pt_BR.UTF-8" gives "pt-BR"; C and POSIX name no language. At most 64
// entries are read; bad UTF-8 becomes U+FFFD. Possibly empty.
std::vector<std::string> preferred_languages_from(const EnvLookup& env);

// preferred_languages_from over the process environment.
std::vector<std::string> preferred_languages();

// The preferred tags, read once; a source that gives none stands for "en".
class LanguageCache {
 public:
  using Source = std::function<std::vector<std::string>()>;
  explicit LanguageCache(Source source) : source_(std::move(source)) {}

  // A copy of the list, filled by the first call (concurrent first callers
  // wait for it); never empty.
  std::vector<std::string> get() const;
  bool filled() const noexcept { return filled_.load(std::memory_order_acquire); }

 private:
  Source source_;
  mutable std::once_flag once_;
  mutable std::vector<std::string> tags_;
  mutable std::atomic<bool> filled_{false};
};

// The process-wide cache over preferred_languages.
extern const LanguageCache PREFERENCES;

// A copy of PREFERENCES, filling it on first use. A change of the system's
// languages takes effect at the next start.
std::vector<std::string> system_languages();

// The interface language for a list of tags: the first tag that names one
// wins ("zh" tags by script, then region); "en" when none does.
std::string_view resolve_language(const std::vector<std::string>& tags);

// ---- Catalog ----------------------------------------------------------------

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Messages = std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>>;

// A catalog text parsed on first use. The build refuses a broken catalog
// file, so a text that does not parse is a broken build: the process ends
// with "validated translation catalog: " and the parser's error.
class Catalog {
 public:
  explicit Catalog(std::string_view text) : text_(text) {}

  const Messages& messages() const;
  bool parsed() const noexcept { return parsed_.load(std::memory_order_acquire); }

  // The non-empty translation of `key` in column `index`, if there is one.
  std::optional<std::string_view> find(std::string_view key, std::size_t index) const;

 private:
  std::string_view text_;
  mutable std::once_flag once_;
  mutable Messages map_;
  mutable std::atomic<bool> parsed_{false};
};

// The catalog embedded in the program.
extern const Catalog MESSAGES;

// The text to show for `english` in the interface language `code`; the
// English text when the code has no column or the catalog no translation.
// English never parses the catalog.
std::string text_in(std::string_view code, std::string_view english);
std::string text_in(const Catalog& catalog, std::string_view code, std::string_view english);

// `english` in the system's interface language.
std::string text(std::string_view english);

}  // namespace kelm::i18n
