/*
 * Tests the conversion between path lists and two clipboard file formats: text/uri-list and the
 * copied-files form that begins with a verb. Encoding and parsing are checked both separately and
 * as a round trip, along with refusals and the reasons given for them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "platform/pasteboard/x11.hpp"

namespace pb = kelm::platform::pasteboard;
using Paths = std::vector<std::string>;

// Expected results: letters, digits, "-._~" and "/" stay as they are, and every other byte becomes
// %XX in upper-case hex. A uri-list ends each line with CRLF. The copied-files form is "copy",
// then the URIs joined by LF with no final break.
TEST(UriList, EncodesEveryByteButUnreservedOnesAndSlashes) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/tmp/a b/\xC3\xA9t\xC3\xA9.txt", "file:///tmp/a%20b/%C3%A9t%C3%A9.txt"},
      {"/r/#?%&+;=,@!$'()*:[]", "file:///r/%23%3F%25%26%2B%3B%3D%2C%40%21%24%27%28%29%2A%3A%5B%5D"},
      {"/a-b_c.d~e/Z9", "file:///a-b_c.d~e/Z9"},
      {"/line\nbreak\r", "file:///line%0Abreak%0D"},
      {"/", "file:///"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(pb::encode_uri_list({c.path}), c.uri + "\r\n") << c.path;
    EXPECT_EQ(pb::encode_gnome_copied_files({c.path}), "copy\n" + c.uri) << c.path;
  }
  EXPECT_EQ(pb::encode_uri_list({"/a", "/b c"}), "file:///a\r\nfile:///b%20c\r\n");
  EXPECT_EQ(pb::encode_gnome_copied_files({"/a", "/b c"}), "copy\nfile:///a\nfile:///b%20c");
}

TEST(UriList, RefusesToEncodeWhatNoFileUriCanName) {
  // One relative path spoils the whole list. The last path is built with an explicit length so its
  // NUL byte is kept.
  const Paths refused[] = {{}, {"relative/path"}, {""}, {"/ok", "also/relative"}, {std::string("/a\0b", 4)}};
  for (auto& paths : refused) {
    EXPECT_EQ(pb::encode_uri_list(paths), std::nullopt) << ::testing::PrintToString(paths);
    EXPECT_EQ(pb::encode_gnome_copied_files(paths), std::nullopt) << ::testing::PrintToString(paths);
  }
}

TEST(UriList, EveryByteOfANameSurvivesTheRoundTrip) {
  // Every byte value except 0 and '/' goes into one name. NUL is left out because encoding refuses
  // it.
  std::string name = "/x/";
  for (int b = 1; b < 256; ++b)
    if (b != '/') name.push_back(static_cast<char>(b));
  Paths paths{name, "/plain", "/with space/\xE6\x97\xA5\xE6\x9C\xAC"};
  auto list = pb::parse_uri_list(*pb::encode_uri_list(paths));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, paths);
  auto gnome = pb::parse_gnome_copied_files(*pb::encode_gnome_copied_files(paths));
  ASSERT_TRUE(gnome.ok());
  EXPECT_EQ(*gnome, paths);
}

TEST(UriList, ReadsTheFormsOtherApplicationsWrite) {
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is cut
  // short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    const char* what;
    std::string text;
    Paths paths;
  } cases[] = {
      {"lines with CRLF, comments, localhost, one slash",
       "# copied\r\nfile:///a%20b\r\nfile://localhost/c\r\nfile:/d\r\n",
       {"/a b", "/c", "/d"}},
      {"LF only, no final line break", "file:///a\nfile:///b", {"/a", "/b"}},
      {"scheme in capitals, escapes in lower case", "FILE:///%c3%a9t%C3%A9", {"/\xC3\xA9t\xC3\xA9"}},
      {"unescaped space and UTF-8", "file:///a b/\xC3\xA9", {"/a b/\xC3\xA9"}},
      {"this host by name", std::string("file://") + host + "/h", {"/h"}},
      {"links are not files", "https://example.com/a\r\nfile:///y\r\nmailto:x@example.com\r\n", {"/y"}},
      {"only links", "https://example.com/a\r\n", {}},
      {"empty", "", {}},
  };
  for (auto& c : cases) {
    auto got = pb::parse_uri_list(c.text);
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got, c.paths) << c.what;
  }
}

TEST(UriList, RefusesMalformedListsWholeAndSaysWhy) {
  // The last entry has a valid first line, yet the whole list must be refused.
  const char* malformed[] = {
      "file:///a%2",      "file:///a%zz",
      "file:///a%00b",    "file://elsewhere.example/x",
      "file:relative",    "file:///a#fragment",
      "file:///a?query",  "file:///a\tb",
      "not a uri at all", "file://",
      "://nothing",       "file:///ok\r\nfile:///bad%g0\r\n",
  };
  for (const char* text : malformed) {
    std::string problem;
    auto got = pb::parse_uri_list(text, &problem);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error(), kelm::error::KelmError::UnsupportedMessage) << text;
    EXPECT_FALSE(problem.empty()) << text;
  }
}

TEST(UriList, GnomeCopiedFilesNeedsCopyOrCut) {
  EXPECT_EQ(*pb::parse_gnome_copied_files("copy\nfile:///a"), Paths{"/a"});
  EXPECT_EQ(*pb::parse_gnome_copied_files("cut\nfile:///a\nfile:///b%20c\n"), (Paths{"/a", "/b c"}));
  // An empty text, an unknown verb, a missing verb and a bad escape each fail.
  for (const char* text : {"", "move\nfile:///a", "file:///a", "copy\nfile:///a%"})
    EXPECT_FALSE(pb::parse_gnome_copied_files(text).ok()) << text;
}
