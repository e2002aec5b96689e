/*
 * Checks how the preferred-language list is gathered and mapped to an interface language. It
 * covers resolve_language against shared cases, translation_index as the catalog column lookup,
 * preferred_languages_from over a simulated environment, and LanguageCache together with the
 * global PREFERENCES behind system_languages(). The environment is passed as a callback that
 * returns null for unset variables, so each case controls exactly which variables exist.
 */
#include "i18n/i18n.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

namespace kelm::i18n {
namespace {

TEST(ResolveLanguage, EverySharedCase) {
  const auto& cases = test::language_cases().at("resolve");
  // Guards against an empty resolve section letting the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto tags = c.at("tags").get<std::vector<std::string>>();
    EXPECT_EQ(resolve_language(tags), c.at("language").get<std::string>()) << "tags: " << c.at("tags").dump();
  }
}

TEST(ResolveLanguage, AnswerIsAlwaysAnInterfaceCode) {
  // Covers no tags at all, an unknown code, an exact interface code and a differently cased tag;
  // whatever the input, the answer must be one of LANGUAGES.
  const std::vector<std::vector<std::string>> lists = {{}, {"xx"}, {"zh-Hant"}, {"AR-sa"}};
  for (const auto& tags : lists) {
    std::string_view got = resolve_language(tags);
    EXPECT_NE(std::find(LANGUAGES.begin(), LANGUAGES.end(), got), LANGUAGES.end()) << got;
  }
}

TEST(TranslationIndex, CatalogColumnsInLanguageOrder) {
  // English has no column because its text is the key itself. Every other language maps to its
  // position minus one, so LANGUAGES[1] maps to column 0.
  EXPECT_EQ(translation_index("en"), std::nullopt);
  for (std::size_t i = 1; i < LANGUAGES.size(); ++i) EXPECT_EQ(translation_index(LANGUAGES[i]), i - 1);
  // Matching is exact and case-sensitive: wrong case, a region variant, bare zh, the empty string
  // and an unsupported code all give no column.
  for (const char* other : {"zh-hans", "ZH-HANT", "De", "pt-BR", "zh", "", "nl"})
    EXPECT_EQ(translation_index(other), std::nullopt) << other;
}

// One simulated environment and the tags expected from it.
struct EnvCase {
  std::map<std::string, std::string> env;
  std::vector<std::string> tags;
};

TEST(PreferredLanguages, FromLanguageListElseMessagesLocale) {
  // The cases show the conversion: the underscore becomes a hyphen, and a codeset after a dot or a
  // modifier after @ is dropped. For example, ca_ES.UTF-8@valencia becomes ca-ES, while C and
  // POSIX, with or without a codeset, name no language.
  const EnvCase cases[] = {
      {{}, {}},
      {{{"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
      {{{"LANG", "de_DE"}}, {"de-DE"}},
      {{{"LANG", "sr_RS@latin"}}, {"sr-RS"}},
      {{{"LANG", "ca_ES.UTF-8@valencia"}}, {"ca-ES"}},
      {{{"LANG", "C"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", ""}}, {}},
      // LC_ALL outranks LC_MESSAGES, which outranks LANG.
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, {"fr-FR"}},
      {{{"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, {"de-DE"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "ja_JP.UTF-8"}}, {"ja-JP"}},
      // A messages locale of C names no language, whatever LANG says.
      {{{"LC_ALL", "C"}, {"LANG", "ja_JP.UTF-8"}}, {}},
      {{{"LC_MESSAGES", "POSIX"}, {"LANG", "ja_JP.UTF-8"}}, {}},
      // LANGUAGE is a colon list and wins over the locale.
      {{{"LANGUAGE", "zh_TW:zh_CN:en"}, {"LANG", "de_DE.UTF-8"}}, {"zh-TW", "zh-CN", "en"}},
      {{{"LANGUAGE", "nb:de_DE.UTF-8"}}, {"nb", "de-DE"}},
      {{{"LANGUAGE", "::fr::"}}, {"fr"}},
      {{{"LANGUAGE", "C:it:POSIX"}}, {"it"}},
      // A LANGUAGE that names nothing leaves the choice to the locale.
      {{{"LANGUAGE", ""}, {"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
      {{{"LANGUAGE", "C:POSIX:"}, {"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
      // Bad UTF-8 becomes U+FFFD; the order is kept.
      {{{"LANGUAGE", "fr\xff:es"}}, {"fr\xef\xbf\xbd", "es"}},
      {{{"LANG", "\xe4\xb8"}}, {"\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    // Mimics getenv: an unset variable gives a null pointer, unlike a set but empty one, which is
    // the difference the LC_ALL="" case relies on.
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string described;
    // Lists the environment in the failure message, since the tags alone do not show which input
    // broke.
    for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
    EXPECT_EQ(preferred_languages_from(env), c.tags) << described;
  }
}

TEST(PreferredLanguages, ReadsAtMostSixtyFourEntries) {
  std::string list;
  // Builds l0:l1:…:l69, seventy entries, of which only the first sixty-four, l0 to l63, may come
  // back.
  for (int i = 0; i < 70; ++i) list += (i ? ":" : "") + std::string("l") + std::to_string(i);
  auto tags =
      preferred_languages_from([&](const char* n) { return std::string(n) == "LANGUAGE" ? list.c_str() : nullptr; });
  ASSERT_EQ(tags.size(), 64u);
  EXPECT_EQ(tags.front(), "l0");
  EXPECT_EQ(tags.back(), "l63");

  // Skipped entries still count: the 65th entry is never read.
  std::string sparse(64, ':');
  // Sixty-four colons make sixty-four empty entries ahead of fr, so fr is the 65th entry.
  sparse += "fr";
  auto none =
      preferred_languages_from([&](const char* n) { return std::string(n) == "LANGUAGE" ? sparse.c_str() : nullptr; });
  EXPECT_TRUE(none.empty());
}

TEST(LanguageCache, NoPreferredLanguagesStandsForEnglish) {
  // An empty answer from the system becomes the list {"en"}; filled() reports whether the callback
  // has run yet.
  LanguageCache cache([] { return std::vector<std::string>{}; });
  EXPECT_FALSE(cache.filled());
  EXPECT_EQ(cache.get(), std::vector<std::string>{"en"});
  EXPECT_TRUE(cache.filled());
}

TEST(LanguageCache, AsksTheSystemOnceEvenFromManyThreads) {
  std::atomic<int> calls{0};
  LanguageCache cache([&] {
    ++calls;
    // The pause keeps the first call in flight while the other threads arrive, so a cache that did
    // not wait for that call would call the system again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::vector<std::string>{"de-DE", "fr"};
  });
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = cache.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, (std::vector<std::string>{"de-DE", "fr"}));
}

TEST(SystemLanguages, NeverEmptyAndStableWithinTheProcess) {
  auto first = system_languages();
  EXPECT_FALSE(first.empty());
  // PREFERENCES is the cache behind system_languages(); the first call fills it, and later calls
  // must return the same list.
  EXPECT_TRUE(PREFERENCES.filled());
  EXPECT_EQ(system_languages(), first);
}

}  // namespace
}  // namespace kelm::i18n
