/*
 * Tests the transfer manifest's JSON reader and writer and its validate rules. to_json writes a
 * fixed key order with no whitespace; from_json reads that object form or a positional array form,
 * refuses anything loose, and caps path length, list sizes and number width. validate then checks
 * the parsed content against the expected source device. Each refusal changes one thing in a
 * known-good record so the named rule is the only one broken.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "files/manifest/manifest.hpp"

namespace {

using kelm::error::KelmError;
using kelm::files::manifest::Entry;
using kelm::files::manifest::Kind;
using kelm::files::manifest::Manifest;

const std::string kDevice = "bm_" + std::string(64, 'a');
const std::string kHash = std::string(64, 'f');

// A valid record: two files, one with a digest and one without, totalling 10 + 5 = 15 bytes, and a
// nested directory under a top-level one.
Manifest sample() {
  Manifest m;
  m.transfer_id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  m.event_id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  m.source_device = kDevice;
  m.top_level = {"Photos", "notes.txt"};
  m.entries = {{"Photos", Kind::Directory, 0, std::nullopt},
               {"Photos/2024", Kind::Directory, 0, std::nullopt},
               {"Photos/2024/a.jpg", Kind::File, 10, kHash},
               {"notes.txt", Kind::File, 5, std::nullopt}};
  m.file_count = 2;
  m.total_bytes = 15;
  return m;
}

TEST(ManifestJson, WritesCompactKeysInOrder) {
  Manifest m = sample();
  m.entries = {{"notes.txt", Kind::File, 5, std::nullopt}};
  m.top_level = {"notes.txt"};
  m.file_count = 1;
  m.total_bytes = 5;
  // Key order is part of the format, at the top and inside each entry, and a missing digest is
  // written as null rather than left out.
  EXPECT_EQ(*m.to_json(),
            "{\"transfer_id\":\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\"event_id\":\"0a1b2c3d-4e5f-4a6b-8c7d-"
            "8e9f0a1b2c3d\",\"source_device\":\"" +
                kDevice +
                "\",\"top_level\":[\"notes.txt\"],\"entries\":[{\"relative_path\":\"notes.txt\",\"kind\":\"file\","
                "\"size\":5,\"sha256\":null}],\"file_count\":1,\"total_bytes\":5}");
}

TEST(ManifestJson, ReadsWhatItWrites) {
  const Manifest m = sample();
  auto back = Manifest::from_json(*m.to_json());
  ASSERT_TRUE(back.ok());
  // Equality covers every field, so anything lost or altered in the round trip fails.
  EXPECT_EQ(*back, m);
}

TEST(ManifestJson, ReadsArrayFormAndMissingDigest) {
  // The array form gives the top-level fields by position; an entry may be a four-element array or
  // an object with keys in any order that leaves out sha256, and whitespace around the record is
  // accepted.
  const std::string text =
      "  [\"t\",\"e\",\"d\",[\"x\"],[[\"x\",\"file\",3,null],{\"kind\":\"directory\",\"relative_path\":\"y\","
      "\"size\":0}],1,3]\n";
  auto m = Manifest::from_json(text);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->transfer_id, "t");
  ASSERT_EQ(m->entries.size(), 2u);
  EXPECT_EQ(m->entries[1].kind, Kind::Directory);
  EXPECT_FALSE(m->entries[1].sha256.has_value());
  EXPECT_EQ(m->total_bytes, 3u);
}

TEST(ManifestJson, RefusesLooseRecords) {
  const std::string good = *sample().to_json();
  // Replaces the first occurrence of from in the good record; from must occur there, or find
  // returns npos and replace throws.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each text breaks one thing, such as trailing text, a duplicated or unknown key, a count as
  // fraction, exponent or negative, a total one past 64 bits, a wrong-cased kind, a three-element
  // entry, an eight-element record, bytes before the record, or a bare null.
  for (const std::string& text : {
           good + "x",
           replaced("\"file_count\":2,", ""),
           replaced("\"file_count\":2", "\"file_count\":2,\"file_count\":2"),
           replaced("\"file_count\":2", "\"file_count\":2,\"extra\":1"),
           replaced("\"file_count\":2", "\"file_count\":2.0"),
           replaced("\"file_count\":2", "\"file_count\":2e0"),
           replaced("\"file_count\":2", "\"file_count\":-2"),
           replaced("\"total_bytes\":15", "\"total_bytes\":18446744073709551616"),
           replaced("\"kind\":\"file\"", "\"kind\":\"File\""),
           replaced("\"kind\":\"file\"", "\"kind\":\"symlink\""),
           replaced("\"size\":10", "\"size\":\"10\""),
           replaced("\"sha256\":null", "\"sha256\":5"),
           replaced("\"relative_path\":\"notes.txt\"", "\"relative_path\":\"notes.txt\",\"mode\":1"),
           replaced("\"top_level\":[", "\"top_level\":[1,"),
           std::string("[\"t\",\"e\",\"d\",[\"x\"],[[\"x\",\"file\",3]],1,3]"),
           std::string("[\"t\",\"e\",\"d\",[\"x\"],[],1,3,4]"),
           std::string("\xef\xbb\xbf") + good,
           std::string("null"),
       }) {
    EXPECT_EQ(Manifest::from_json(text).ok(), false) << text;
  }
  EXPECT_TRUE(Manifest::from_json(good).ok());
}

// No list may grow beyond what validation allows, and no text beyond the
// longest path, whatever way the text is written; up to there the reader
// takes every form.
TEST(ManifestJson, ReadsUpToTheLimitsValidationAllows) {
  // Builds an object-form record with names copies of "n" and entries copies of one array-form
  // entry; the total is spliced unquoted so spacing and digits reach the number reader as given,
  // and counts need not agree because only reading is tested.
  auto with = [](const std::string& path, std::size_t names, std::size_t entries, const std::string& total) {
    std::string s = R"({"transfer_id":"t","event_id":"e","source_device":"d","top_level":[)";
    for (std::size_t i = 0; i < names; ++i) s += i ? ",\"n\"" : "\"n\"";
    s += R"(],"entries":[)";
    for (std::size_t i = 0; i < entries; ++i) s += std::string(i ? "," : "") + "[\"" + path + "\",\"file\",0,null]";
    return s + R"(],"file_count":0,"total_bytes":)" + total + "}";
  };
  auto times = [](const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
    // Byte length after unescaping, which exceeds the unit count when escapes or multi-byte
    // characters are used.
    std::size_t path_bytes = 0;  // of the first entry's path, as read
  };
  const std::vector<Case> cases = {
      {"path of 30000 units", with(times("a", 30000), 1, 1, "0"), true, 30000},
      {"path of 30001 units", with(times("a", 30001), 1, 1, "0"), false},
      {"30000 units as escapes", with(times("\\u00e9", 30000), 1, 1, "0"), true, 60000},
      {"30001 units as escapes", with(times("\\u00e9", 30001), 1, 1, "0"), false},
      {"30000 units as surrogate pairs", with(times("\xF0\x9F\x98\x80", 15000), 1, 1, "0"), true, 60000},
      {"30002 units as surrogate pairs", with(times("\xF0\x9F\x98\x80", 15001), 1, 1, "0"), false},
      {"30000 units escaped in pairs", with(times("\\ud83d\\ude00", 15000), 1, 1, "0"), true, 60000},
      {"100000 names", with("a", 100000, 1, "0"), true, 1},
      {"100001 names", with("a", 100001, 1, "0"), false},
      {"100000 entries", with("a", 1, 100000, "0"), true, 1},
      {"100001 entries", with("a", 1, 100001, "0"), false},
      {"largest total", with("a", 1, 1, "18446744073709551615"), true, 1},
      {"total of 21 digits", with("a", 1, 1, "100000000000000000000"), false},
      {"negative zero", with("a", 1, 1, "-0"), true, 1},
      {"spaces between tokens", with("a", 1, 1, std::string(100000, ' ') + "7" + std::string(100000, '\n')), true, 1},
      {"spaces inside a name", with(std::string(100000, ' '), 1, 1, "0"), false},
      {"two long paths in a row", with(times("a", 29999), 2, 2, "0"), true, 29999},
  };
  // Spacing between tokens counts against no limit, spaces inside a path are path units, and two
  // 29999-unit paths show the cap applies per path.
  for (const auto& c : cases) {
    auto m = Manifest::from_json(c.text);
    ASSERT_EQ(m.ok(), c.reads) << c.name;
    if (!m.ok()) continue;
    EXPECT_EQ(m->entries.front().relative_path.size(), c.path_bytes) << c.name;
  }
  // Spaces inside a text are the text's own.
  auto spaced = Manifest::from_json(with("a   b", 1, 1, "0"));
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->entries.front().relative_path, "a   b");
  // Spaces around the number are token spacing and are dropped.
  EXPECT_EQ(Manifest::from_json(with("a", 1, 1, " 7 "))->total_bytes, 7u);
}

TEST(ManifestValidate, AcceptsAWellFormedManifest) {
  // validate takes the device the manifest must name as its source.
  EXPECT_TRUE(sample().validate(kDevice).ok());
  Manifest m = sample();
  // Braced upper-case and urn:uuid spellings of a UUID are accepted as ids.
  m.transfer_id = "{6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
  m.event_id = "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  EXPECT_TRUE(m.validate(kDevice).ok());
}

TEST(ManifestValidate, RefusesEveryBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
  };
  // Added files have size 0 and raise file_count, so totals and counts still match and only the
  // named rule fails.
  const std::vector<Case> cases = {
      {"other source", [](Manifest& m) { m.source_device = "bm_other"; }},
      {"transfer id", [](Manifest& m) { m.transfer_id = "not-a-uuid"; }},
      {"event id", [](Manifest& m) { m.event_id = ""; }},
      {"no entries",
       [](Manifest& m) {
         m.entries.clear();
         m.top_level.clear();
       }},
      {"no top level", [](Manifest& m) { m.top_level.clear(); }},
      {"case duplicate",
       [](Manifest& m) {
         m.entries.push_back({"NOTES.TXT", Kind::File, 0, std::nullopt});
         m.file_count = 3;
       }},
      {"unicode case duplicate",
       [](Manifest& m) {
         // The names differ only in the case of accented letters, so the case comparison must
         // reach beyond ASCII.
         m.entries.push_back({"Photos/\u00C9t\u00E9", Kind::File, 0, std::nullopt});
         m.entries.push_back({"Photos/\u00E9T\u00C9", Kind::File, 0, std::nullopt});
         m.file_count = 4;
       }},
      {"directory with size", [](Manifest& m) { m.entries[0].size = 1; }},
      {"directory with digest", [](Manifest& m) { m.entries[0].sha256 = std::string(64, '0'); }},
      {"upper-case digest", [](Manifest& m) { m.entries[2].sha256 = std::string(64, 'F'); }},
      {"short digest", [](Manifest& m) { m.entries[2].sha256 = std::string(63, 'f'); }},
      {"missing parent",
       [](Manifest& m) {
         m.entries.push_back({"Photos/x/y", Kind::File, 0, std::nullopt});
         m.file_count = 3;
       }},
      {"parent is a file",
       [](Manifest& m) {
         m.entries.push_back({"notes.txt/y", Kind::File, 0, std::nullopt});
         m.file_count = 3;
       }},
      {"entry outside top level",
       [](Manifest& m) {
         m.entries.push_back({"other", Kind::File, 0, std::nullopt});
         m.file_count = 3;
       }},
      {"top level without entry", [](Manifest& m) { m.top_level.push_back("ghost"); }},
      {"top level with slash", [](Manifest& m) { m.top_level.push_back("Photos/2024"); }},
      {"top level repeated by case", [](Manifest& m) { m.top_level.push_back("photos"); }},
      {"escaping path", [](Manifest& m) { m.entries[3].relative_path = "../notes.txt"; }},
      {"absolute path", [](Manifest& m) { m.entries[3].relative_path = "/notes.txt"; }},
      {"backslash", [](Manifest& m) { m.entries[2].relative_path = "Photos/2024\\a.jpg"; }},
      {"reserved name", [](Manifest& m) { m.entries[2].relative_path = "Photos/2024/aux.jpg"; }},
      {"total one more", [](Manifest& m) { m.total_bytes = 16; }},
      {"count one more", [](Manifest& m) { m.file_count = 3; }},
      {"total beyond 64 bits",
       [](Manifest& m) {
         // Sizes 10 becoming UINT64_MAX and 5 sum to UINT64_MAX + 5, which wraps to 4, so a total
         // of 4 would match a wrapped sum and validate must catch the overflow.
         m.entries[2].size = UINT64_MAX;
         m.total_bytes = 4;
       }},
  };
  for (const auto& c : cases) {
    Manifest m = sample();
    c.change(m);
    EXPECT_EQ(m.validate(kDevice), KelmError::UnsupportedMessage) << c.name;
  }
}

}  // namespace
