/*
 * Checks the translation catalog that is embedded in the build and the lookups built on it. The
 * first group compares the embedded text with the catalog file, the key list, an exact rebuilt
 * layout, the shared validator and per-language typography. The second group drives text_in
 * through the global catalog and through local Catalog objects: exact key matching, fallback to
 * English, lazy parsing, concurrent first use, and the abort that a malformed catalog causes.
 * Expected keys come from tests/i18n/keys.txt, one per line. Each key carries eleven translations,
 * in the order of LANGUAGES after its first entry.
 */
#include "i18n/embedded.hpp"
#include "i18n/i18n.hpp"
#include "platform/json/json.hpp"
#include "rules.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace kelm::i18n {
namespace {

// Splits the key list at newlines. A final newline adds no empty key, but a blank line inside the
// file would add an empty one.
std::vector<std::string> expected_keys() {
  std::istringstream in(test::read_source_file("tests/i18n/keys.txt"));
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);) keys.push_back(line);
  return keys;
}

TEST(EmbeddedCatalog, IsTheCatalogFileByteForByte) {
  // Compares the whole strings, so a difference of one byte fails the test, including whitespace
  // or a line ending.
  EXPECT_EQ(embedded_catalog(), test::read_source_file("i18n/catalog.json"));
}

TEST(EmbeddedCatalog, HoldsEveryKeyInOrderWithElevenTranslations) {
  auto value = platform::json::parse(embedded_catalog());
  // The top level must be an object whose members keep their file order, because the loop below
  // compares them with the key list by position.
  ASSERT_TRUE(value && value->is_object());
  const auto& members = *value->if_object();
  auto keys = expected_keys();
  // Pins the count, so adding or removing a key also means updating keys.txt; the size check that
  // follows then ties the catalog to that list.
  ASSERT_EQ(keys.size(), 172u);
  ASSERT_EQ(members.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Counts entries from one, as a reader of the file would.
    EXPECT_EQ(members[i].first, keys[i]) << "entry " << i + 1;
    const auto* list = members[i].second.if_array();
    // This must be an ASSERT, because the loop dereferences the list next and a missing array
    // would be a null pointer.
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 11u) << keys[i];
    for (const auto& t : *list) {
      ASSERT_TRUE(t.is_string());
      // Every language needs its own non-empty string, because an empty one makes lookup fall back
      // to English, as the short-list test shows.
      EXPECT_FALSE(t.if_string()->empty()) << keys[i];
    }
  }
}

// Rebuilds the file from the parsed values in the expected layout: two-space indent, quoted key,
// colon and space, translations joined by comma and space, a comma after every entry but the last,
// and a final newline. Any drift in spacing, order or escaping then shows up as a byte difference.
TEST(EmbeddedCatalog, RewritingInTheLayoutGivesTheSameBytes) {
  auto value = platform::json::parse(embedded_catalog());
  ASSERT_TRUE(value);
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };  // no character needs an escape
  std::string out = "{\n";
  const auto& members = *value->if_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  " + quoted(members[i].first) + ": [";
    const auto& list = *members[i].second.if_array();
    for (std::size_t j = 0; j < list.size(); ++j) out += (j ? ", " : "") + quoted(*list[j].if_string());
    // With two entries A and B, the output reads the brace line, then A's line ending in "],",
    // then B's line ending in "]" alone, then the closing brace.
    out += i + 1 < members.size() ? "],\n" : "]\n";
  }
  out += "}\n";
  EXPECT_EQ(out, embedded_catalog());
}

TEST(EmbeddedCatalog, KeepsTheValidatorsRules) {
  // Reports each problem the shared validator finds as its own failure, named as catalog.json, so
  // one run lists all of them instead of stopping at the first.
  auto result = tools::catalog::check(embedded_catalog());
  for (const auto& p : result.problems) ADD_FAILURE() << tools::catalog::describe(p, "catalog.json");
}

// Typography a careless edit would break; each rule holds for every entry.
TEST(EmbeddedCatalog, TranslationsKeepTheProductNameAndEachLanguagesPunctuation) {
  auto value = platform::json::parse(embedded_catalog());
  ASSERT_TRUE(value);
  // A plain byte search, so multi-byte marks are found as their UTF-8 sequences.
  auto has = [](std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; };
  for (const auto& [key, list] : *value->if_object()) {
    const auto& translations = *list.if_array();
    for (std::size_t i = 0; i < translations.size(); ++i) {
      std::string_view t = *translations[i].if_string();
      // Index 0 of LANGUAGES has no column, so translation i is checked against the rules for
      // LANGUAGES[i + 1]; the first translation belongs to LANGUAGES[1].
      std::string_view code = LANGUAGES[i + 1];
      std::string where = std::string(code) + ": " + key;
      // Passes when the name is in both the key and the translation, or in neither, so a
      // translation may neither add the name nor drop it.
      EXPECT_EQ(has(key, "Tandemquill"), has(t, "Tandemquill")) << "the product name stays as it is; " << where;
      EXPECT_FALSE(has(t, "...")) << "an ellipsis is one character; " << where;
      EXPECT_FALSE(has(t, "'")) << "apostrophes are typographic; " << where;
      // For these three codes, any ASCII comma, question or exclamation mark, semicolon, colon or
      // parenthesis fails the check.
      if (code == "zh-Hans" || code == "zh-Hant" || code == "ja") {
        for (char c : std::string_view(",?!;:()"))
          EXPECT_FALSE(has(t, std::string(1, c))) << "full-width punctuation; " << where;
      }
      // Only the ASCII comma, question mark and semicolon are barred here, so an ASCII colon,
      // exclamation mark or parenthesis still passes for Arabic.
      if (code == "ar") {
        for (char c : std::string_view(",?;"))
          EXPECT_FALSE(has(t, std::string(1, c))) << "Arabic punctuation; " << where;
      }
      if (code == "fr") {
        // A space that cannot break stands before the tall punctuation marks.
        for (std::size_t at = t.find_first_of("?!;:"); at != std::string_view::npos;
             at = t.find_first_of("?!;:", at + 1)) {
          // U+00A0 takes two bytes in UTF-8 and U+202F takes three, hence the two offsets. In
          // "Quitter ?" with U+00A0, the mark is at byte 9 and bytes 7 and 8 hold the space. The
          // at >= checks keep substr from starting before the text, and a mark at the very start
          // always fails.
          EXPECT_TRUE(at >= 2 && (t.substr(at - 2, 2) == "\u00a0" || (at >= 3 && t.substr(at - 3, 3) == "\u202f")))
              << "French spacing; " << where;
        }
      }
    }
  }
}

// Each pair differs only by a suffix, by letter case or by being a shorter prefix, so a lookup
// that matched loosely would merge them. Every non-English language must translate both keys, and
// German must give two different texts.
TEST(TextIn, LookAlikeKeysStayApart) {
  const std::pair<const char*, const char*> pairs[] = {
      {"Sharing is paused — resume", "Sharing is paused"},
      {"This device", "This device: {addresses}"},
      {"This device", "THIS DEVICE"},
      {"Checking…", "Checking for updates…"},
  };
  for (const auto& [a, b] : pairs) {
    for (std::size_t i = 1; i < LANGUAGES.size(); ++i) {
      // A result equal to the key means the lookup fell back to English, which would hide a
      // missing entry.
      EXPECT_NE(text_in(LANGUAGES[i], a), a) << LANGUAGES[i] << " " << a;
      EXPECT_NE(text_in(LANGUAGES[i], b), b) << LANGUAGES[i] << " " << b;
    }
    EXPECT_NE(text_in("de", a), text_in("de", b));
  }
}

TEST(TextIn, EverySharedCase) {
  // Runs each case of the text section that test::language_cases() loads; dump() prints the
  // failing case whole.
  for (const auto& c : test::language_cases().at("text")) {
    EXPECT_EQ(text_in(c.at("language").get<std::string>(), c.at("key").get<std::string>()),
              c.at("text").get<std::string>())
        << c.dump();
  }
}

// Spells out the expected texts for menu and status keys. Each row lists eleven translations in
// LANGUAGES order starting from its second entry, the {name} placeholder is kept verbatim, and
// English must return the key itself.
TEST(TextIn, GivenTranslationsOfTheNativeTexts) {
  struct Row {
    const char* key;
    const char* translations[11];
  };
  const Row rows[] = {
      {"Open Tandemquill",
       {"打开 Tandemquill", "開啟 Tandemquill", "Tandemquill を開く", "Tandemquill 열기", "Tandemquill öffnen",
        "Ouvrir Tandemquill", "Abrir Tandemquill", "Abrir Tandemquill", "Apri Tandemquill", "Открыть Tandemquill",
        "فتح Tandemquill"}},
      {"Sharing is paused — resume",
       {"共享已暂停 — 开启", "分享已暫停 — 啟用", "共有は一時停止中 — 再開", "공유 일시 중지 — 재개",
        "Teilen pausiert — fortsetzen", "Partage suspendu — reprendre", "Compartir pausado — reanudar",
        "Compartilhamento pausado — retomar", "Condivisione in pausa — riprendi", "Обмен приостановлен — возобновить",
        "المشاركة متوقفة — استئناف"}},
      {"Sharing is on — pause",
       {"共享已开启 — 暂停", "分享已啟用 — 暫停", "共有は有効 — 一時停止", "공유 켜짐 — 일시 중지",
        "Teilen aktiv — pausieren", "Partage activé — suspendre", "Compartir activado — pausar",
        "Compartilhamento ativado — pausar", "Condivisione attiva — pausa", "Обмен включён — приостановить",
        "المشاركة مفعّلة — إيقاف مؤقت"}},
      {"Settings",
       {"设置", "設定", "設定", "설정", "Einstellungen", "Paramètres", "Configuración", "Configurações", "Impostazioni",
        "Настройки", "الإعدادات"}},
      {"Help", {"帮助", "說明", "ヘルプ", "도움말", "Hilfe", "Aide", "Ayuda", "Ajuda", "Aiuto", "Справка", "المساعدة"}},
      {"Exit Tandemquill",
       {"退出 Tandemquill", "結束 Tandemquill", "Tandemquill を終了", "Tandemquill 종료", "Tandemquill beenden",
        "Quitter Tandemquill", "Salir de Tandemquill", "Sair do Tandemquill", "Esci da Tandemquill",
        "Выйти из Tandemquill", "إنهاء Tandemquill"}},
      {"Tandemquill — starting",
       {"Tandemquill — 正在启动", "Tandemquill — 正在啟動", "Tandemquill — 起動中", "Tandemquill — 시작 중",
        "Tandemquill — wird gestartet", "Tandemquill — démarrage", "Tandemquill — iniciando", "Tandemquill — iniciando",
        "Tandemquill — avvio", "Tandemquill — запуск", "Tandemquill — جارٍ التشغيل"}},
      {"Tandemquill — sharing unavailable",
       {"Tandemquill — 共享不可用", "Tandemquill — 分享無法使用", "Tandemquill — 共有を利用できません",
        "Tandemquill — 공유 불가", "Tandemquill — Teilen nicht verfügbar", "Tandemquill — partage indisponible",
        "Tandemquill — compartir no disponible", "Tandemquill — compartilhamento indisponível",
        "Tandemquill — condivisione non disponibile", "Tandemquill — обмен недоступен",
        "Tandemquill — المشاركة غير متاحة"}},
      {"Tandemquill — clipboard sharing on",
       {"Tandemquill — 剪贴板共享已开启", "Tandemquill — 剪貼簿分享已啟用", "Tandemquill — クリップボード共有中",
        "Tandemquill — 클립보드 공유 켜짐", "Tandemquill — Zwischenablage wird geteilt",
        "Tandemquill — partage du presse-papiers activé", "Tandemquill — portapapeles compartido",
        "Tandemquill — área de transferência compartilhada", "Tandemquill — condivisione appunti attiva",
        "Tandemquill — обмен буфером включён", "Tandemquill — مشاركة الحافظة مفعّلة"}},
      {"Tandemquill — sharing paused",
       {"Tandemquill — 共享已暂停", "Tandemquill — 分享已暫停", "Tandemquill — 共有一時停止中",
        "Tandemquill — 공유 일시 중지", "Tandemquill — Teilen pausiert", "Tandemquill — partage suspendu",
        "Tandemquill — compartir pausado", "Tandemquill — compartilhamento pausado",
        "Tandemquill — condivisione in pausa", "Tandemquill — обмен приостановлен",
        "Tandemquill — المشاركة متوقفة مؤقتًا"}},
      {"About Tandemquill",
       {"关于 Tandemquill", "關於 Tandemquill", "Tandemquill について", "Tandemquill 정보", "Über Tandemquill",
        "À propos de Tandemquill", "Acerca de Tandemquill", "Sobre o Tandemquill", "Informazioni su Tandemquill",
        "О Tandemquill", "حول Tandemquill"}},
      {"Hide Tandemquill",
       {"隐藏 Tandemquill", "隱藏 Tandemquill", "Tandemquill を隠す", "Tandemquill 숨기기", "Tandemquill ausblenden",
        "Masquer Tandemquill", "Ocultar Tandemquill", "Ocultar Tandemquill", "Nascondi Tandemquill",
        "Скрыть Tandemquill", "إخفاء Tandemquill"}},
      {"Connect to {name}",
       {"连接到 {name}", "連線至 {name}", "{name} に接続", "{name}에 연결", "Mit {name} verbinden",
        "Connecter à {name}", "Conectar a {name}", "Conectar a {name}", "Connetti a {name}", "Подключиться к {name}",
        "الاتصال بـ {name}"}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(text_in(LANGUAGES[i + 1], row.key), row.translations[i]) << row.key;
    EXPECT_EQ(text_in("en", row.key), row.key);
  }
}

// A Catalog parses lazily. English and an unknown code such as xx return the key without touching
// the text; only the first lookup in a translated language parses it, which parsed() then reports.
TEST(TextIn, EnglishNeverParsesTheCatalog) {
  Catalog catalog(embedded_catalog());
  EXPECT_EQ(text_in(catalog, "en", "Help"), "Help");
  EXPECT_EQ(text_in(catalog, "xx", "Help"), "Help");
  EXPECT_FALSE(catalog.parsed());
  EXPECT_EQ(text_in(catalog, "de", "Help"), "Hilfe");
  EXPECT_TRUE(catalog.parsed());
}

TEST(TextIn, ShortListsAndEmptyTranslationsFallBackToEnglish) {
  // A three-item list covers only the first three languages, so later ones fall back to English.
  // An empty string, an empty list or a missing key also fall back: zh-Hant gets Help from its
  // empty string, ko and ar from the short list, Close from its empty list, and Cancel from its
  // absence.
  Catalog catalog(R"({"Help": ["帮助", "", "ヘルプ"], "Close": []})");
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"zh-Hans", "Help", "帮助"}, {"zh-Hant", "Help", "Help"}, {"ja", "Help", "ヘルプ"},   {"ko", "Help", "Help"},
      {"ar", "Help", "Help"},      {"de", "Close", "Close"},    {"de", "Cancel", "Cancel"},
  };
  for (const auto& [code, key, want] : cases) EXPECT_EQ(text_in(catalog, code, key), want) << code << " " << key;
}

TEST(TextIn, ConcurrentFirstLookupsParseOnce) {
  // Eight threads make the first lookup at once. Each must see the French text, and afterwards
  // messages() must keep returning the same object.
  Catalog catalog(embedded_catalog());
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = text_in(catalog, "fr", "Help"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "Aide");
  EXPECT_EQ(&catalog.messages(), &catalog.messages());
}

TEST(TextIn, SystemLanguageIsTheResolvedOne) {
  // text() without a language must equal a lookup in the language that resolve_language picks from
  // the system list.
  EXPECT_EQ(text("Help"), text_in(resolve_language(system_languages()), "Help"));
}

using CatalogDeathTest = ::testing::Test;

TEST_F(CatalogDeathTest, ABrokenEmbeddedTextIsABrokenBuild) {
  // The threadsafe style runs each death check in a freshly started copy of the test binary
  // instead of forking a process that may already hold threads from the concurrent tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // These texts are, in turn, cut off mid-list, an array at the top, a string where a list
  // belongs, a number in a list, and a duplicated key. Each must abort on the first German lookup
  // with the given message prefix, rather than fall back to English.
  const char* texts[] = {R"({"Help": ["a",)", R"(["Help"])", R"({"Help": "Hilfe"})", R"({"Help": [1]})",
                         R"({"Help": ["a"], "Help": ["b"]})"};
  for (const char* t : texts) {
    EXPECT_DEATH(
        {
          Catalog c(t);
          (void)text_in(c, "de", "Help");
        },
        "validated translation catalog: ")
        << t;
  }
}

}  // namespace
}  // namespace kelm::i18n
