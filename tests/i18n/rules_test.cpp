/*
 * Tests the catalog checker. `check()` takes a catalog's raw text and the expected entry count,
 * and returns the parsed entries plus Problems, each carrying a line, an entry key and a rule
 * sentence. `describe()` formats a Problem for a file, and `placeholders()` extracts braced names.
 * The fixtures build catalogs row by row, so each case breaks exactly one layout or content rule
 * in an otherwise valid text. Each case then asserts the line, key and rule fragment reported.
 */
#include "rules.hpp"

#include <gtest/gtest.h>

namespace kelm::tools::catalog {
namespace {

// Builds one entry line in the exact layout the checker wants: a two-space indent, the quoted key,
// colon and space, then the translations joined by comma and space. Only the last row drops the
// trailing comma; for example, `row("Help", {"a","b"}, false)` yields `  "Help": ["a", "b"],` and
// a line feed. Nothing is escaped, so cases can inject raw tabs, backslashes or broken bytes
// straight into the text.
std::string row(const std::string& key, const std::vector<std::string>& t, bool last) {
  std::string s = "  \"" + key + "\": [";
  // The first item opens with a bare quote; every later item is preceded by comma, space and
  // quote.
  for (std::size_t i = 0; i < t.size(); ++i) s += (i ? ", \"" : "\"") + t[i] + "\"";
  return s + (last ? "]\n" : "],\n");
}

// Eleven is the translation count a valid row carries; the ten- and twelve-item cases show the
// checker refuses any other count.
std::vector<std::string> eleven(const std::string& t) { return std::vector<std::string>(11, t); }

const std::string kGood = "{\n" + row("Help", eleven("Hilfe"), false) +
                          row("Connect to {name}", eleven("Mit {name} verbinden"), true) + "}\n";

// The expected count 2 matches kGood's two rows, so any problem at all is reported as a failure,
// each one printed through describe.
TEST(CatalogRules, AcceptsAWellFormedCatalog) {
  auto r = check(kGood, 2);
  for (const auto& p : r.problems) ADD_FAILURE() << describe(p, "c.json");
  ASSERT_EQ(r.entries.size(), 2u);
  // Entries keep file order, so index 1 is the second row.
  EXPECT_EQ(r.entries[1].key, "Connect to {name}");
}

// One refusal case: the catalog text, the line and key the checker must report (0 and empty where
// the fault is not tied to a line or an entry), and a fragment the rule text must contain.
struct Broken {
  const char* what;
  std::string text;
  std::size_t line;
  std::string key;
  std::string rule_part;
};

TEST(CatalogRules, RefusesEachBrokenRuleNamingLineEntryAndRule) {
  // Returns a copy of t with item i replaced, so one translation is broken while the other ten
  // stay valid.
  auto with = [](std::vector<std::string> t, std::size_t i, std::string v) {
    t[i] = std::move(v);
    return t;
  };
  std::vector<std::string> ten(10, "Hilfe");
  std::vector<std::string> twelve(12, "Hilfe");
  const std::string tail = row("Connect to {name}", eleven("Mit {name} verbinden"), true) + "}\n";
  const Broken cases[] = {
      {"no final line feed", kGood.substr(0, kGood.size() - 1), 0, "", "line feed"},
      {"carriage returns", "{\r\n" + kGood.substr(2), 1, "", "\"{\" alone"},
      {"indented brace", " {\n" + kGood.substr(2), 1, "", "\"{\" alone"},
      {"closing brace with space", kGood.substr(0, kGood.size() - 2) + " }\n", 4, "", "\"}\" alone"},
      {"text after the object", kGood + "\n", 5, "", "\"}\" alone"},
      {"bad UTF-8", "{\n" + row("Help", with(eleven("Hilfe"), 4, "Hil\xc3"), false) + tail, 2, "", "UTF-8"},
      {"escape", "{\n" + row("Help", with(eleven("Hilfe"), 0, "Hil\\u0066e"), false) + tail, 2, "Help", "escape"},
      {"escaped quote in key", "{\n" + row("He\\\"lp", eleven("Hilfe"), false) + tail, 2, "", "escape"},
      {"tab inside a text", "{\n" + row("Help", with(eleven("Hilfe"), 3, "Hil\tfe"), false) + tail, 2, "Help",
       "control character"},
      {"one space indent", "{\n " + row("Help", eleven("Hilfe"), false).substr(2) + tail, 2, "", "layout"},
      {"no space after colon", "{\n  \"Help\":[\"a\"" + std::string(", \"a\"") + "]," + "\n" + tail, 2, "Help",
       "layout"},
      {"no space after comma",
       "{\n  \"Help\": [\"a\",\"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\", \"i\", \"j\", \"k\"],\n" + tail, 2,
       "Help", "layout"},
      {"missing comma between entries", "{\n" + row("Help", eleven("Hilfe"), true) + tail, 2, "Help", "comma"},
      {"comma after the last entry",
       "{\n" + row("Help", eleven("Hilfe"), false) + row("Connect to {name}", eleven("Mit {name} verbinden"), false) +
           "}\n",
       3, "Connect to {name}", "no comma"},
      {"repeated key", "{\n" + row("Help", eleven("Hilfe"), false) + row("Help", eleven("Hilfe"), true) + "}\n", 3,
       "Help", "twice"},
      {"ten translations", "{\n" + row("Help", ten, false) + tail, 2, "Help", "holds 10 translations"},
      {"twelve translations", "{\n" + row("Help", twelve, false) + tail, 2, "Help", "holds 12 translations"},
      {"empty translation", "{\n" + row("Help", with(eleven("Hilfe"), 10, ""), false) + tail, 2, "Help",
       "translation 10 (ar) is empty"},
      {"leading space", "{\n" + row("Help", with(eleven("Hilfe"), 5, " Aide"), false) + tail, 2, "Help",
       "translation 5 (fr) has white space"},
      {"trailing ideographic space", "{\n" + row("Help", with(eleven("Hilfe"), 0, "帮助\u3000"), false) + tail, 2,
       "Help", "translation 0 (zh-Hans) has white space"},
      {"trailing no-break space", "{\n" + row("Help", with(eleven("Hilfe"), 1, "說明\u00a0"), false) + tail, 2, "Help",
       "white space"},
      {"placeholder missing",
       "{\n" + row("Help", eleven("Hilfe"), false) +
           row("Connect to {name}", with(eleven("Mit {name} verbinden"), 2, "接続"), true) + "}\n",
       3, "Connect to {name}", "translation 2 (ja) does not hold exactly the placeholders"},
      {"placeholder renamed",
       "{\n" + row("Help", eleven("Hilfe"), false) +
           row("Connect to {name}", with(eleven("Mit {name} verbinden"), 4, "Mit {Name} verbinden"), true) + "}\n",
       3, "Connect to {name}", "placeholders"},
      {"placeholder doubled",
       "{\n" + row("Help", eleven("Hilfe"), false) +
           row("Connect to {name}", with(eleven("Mit {name} verbinden"), 6, "{name} {name}"), true) + "}\n",
       3, "Connect to {name}", "placeholders"},
      {"placeholder added", "{\n" + row("Help", with(eleven("Hilfe"), 7, "Ajuda {name}"), false) + tail, 2, "Help",
       "placeholders"},
      {"stray brace",
       "{\n" + row("Help", eleven("Hilfe"), false) +
           row("Connect to {name}", with(eleven("Mit {name} verbinden"), 8, "Connetti a {name} {"), true) + "}\n",
       3, "Connect to {name}", "brace"},
      {"spaced placeholder",
       "{\n" + row("Help", eleven("Hilfe"), false) +
           row("Connect to {name}", with(eleven("Mit {name} verbinden"), 9, "{ name}"), true) + "}\n",
       3, "Connect to {name}", "placeholders"},
      {"empty key", "{\n" + row("", eleven("Hilfe"), false) + tail, 2, "", "key is empty"},
  };
  // A case passes if any reported problem matches, since one broken line may set off further rules
  // as well.
  for (const auto& c : cases) {
    auto r = check(c.text, 2);
    // ASSERT ends the whole test at the first text wrongly accepted; a missing match below only
    // records a failure and moves on to the next case.
    ASSERT_FALSE(r.ok()) << c.what;
    bool found = false;
    for (const auto& p : r.problems) {
      // Line and key must match exactly, but the rule only has to contain the fragment, so fuller
      // wording does not break the case.
      if (p.line == c.line && p.key == c.key && p.rule.find(c.rule_part) != std::string::npos) found = true;
    }
    // The full list of described problems, shown only when the expected one is absent.
    std::string all;
    for (const auto& p : r.problems) all += describe(p, "c.json") + "\n";
    EXPECT_TRUE(found) << c.what << "\n" << all;
  }
}

// kGood holds 2 entries but 172 are expected, so the count mismatch is the sole problem. Its
// description carries only the file name and the rule, with no line or entry part.
TEST(CatalogRules, CountsEntries) {
  auto r = check(kGood, 172);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].rule, "the catalog holds 2 entries, not 172");
  EXPECT_EQ(describe(r.problems[0], "i18n/catalog.json"), "i18n/catalog.json: the catalog holds 2 entries, not 172");
}

// A Problem with a line and key is described as `file:line: entry "key": rule`.
TEST(CatalogRules, DescribesFileLineEntryAndRule) {
  Problem p{7, "Help", "translation 3 (ko) is empty"};
  EXPECT_EQ(describe(p, "i18n/catalog.json"), "i18n/catalog.json:7: entry \"Help\": translation 3 (ko) is empty");
}

// Names are ASCII letters, digits and underscores inside single braces, returned braces included
// and in order of appearance. Empty braces, spaces, a non-ASCII letter and an inner space all
// disqualify a name. In `{{name}}`, only the inner `{name}` counts, and surrounding text such as
// `·` and `%` is ignored.
TEST(CatalogRules, PlaceholdersAreBracedAsciiNames) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Receiving {count} file · {percentage}%", {"{count}", "{percentage}"}},
      {"{a_1}{B2}", {"{a_1}", "{B2}"}},
      {"{} { x} {é} {x y} {{name}}", {"{name}"}},
      {"no braces", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(placeholders(text), want) << text;
}

}  // namespace
}  // namespace kelm::tools::catalog
