/*
 * Parses the embedded translation catalog on first use and looks up translations in it. The
 * catalog is a JSON object mapping each English text to an array of translation strings, one per
 * column. messages() parses it once under a once_flag, find() reads one column of one entry, and
 * text_in() maps an interface code to its column first, so English and unknown codes never touch
 * the catalog. Any malformed catalog ends the process.
 */
#include "i18n/embedded.hpp"
#include "i18n/i18n.hpp"
#include "platform/json/json.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelm::i18n {

namespace {

// Prints the reason and aborts instead of returning, so no caller ever sees a partly parsed
// catalog.
[[noreturn]] void broken_build(const std::string& why) {
  std::fprintf(stderr, "validated translation catalog: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}

Messages parse_catalog(std::string_view text) {
  namespace json = platform::json;
  json::ParseError error;
  std::optional<json::Value> value = json::parse(text, {}, &error);
  if (!value) broken_build(error.describe());
  const json::Value::Object* members = value->if_object();
  if (members == nullptr) broken_build("the catalog is not a JSON object");
  Messages map;
  map.reserve(members->size());
  // Every member must be an array of strings; the first member of any other shape aborts the whole
  // parse.
  for (const auto& [key, entry] : *members) {
    const json::Value::Array* list = entry.if_array();
    if (list == nullptr) broken_build("the entry \"" + key + "\" is not an array");
    std::vector<std::string> translations;
    translations.reserve(list->size());
    for (const auto& t : *list) {
      const std::string* s = t.if_string();
      if (s == nullptr) broken_build("the entry \"" + key + "\" holds a value that is not a string");
      translations.push_back(*s);
    }
    map.emplace(key, std::move(translations));
  }
  return map;
}

}  // namespace

const Messages& Catalog::messages() const {
  std::call_once(once_, [this] {
    map_ = parse_catalog(text_);
    // Stored after map_ is filled, with release order, so a thread that sees parsed() true also
    // sees the full map.
    parsed_.store(true, std::memory_order_release);
  });
  return map_;
}

std::optional<std::string_view> Catalog::find(std::string_view key, std::size_t index) const {
  const Messages& map = messages();
  auto it = map.find(key);
  // A missing key, a column past the entry's end and an empty string all count as untranslated:
  // index 10 on a three-entry array gives nullopt.
  if (it == map.end() || index >= it->second.size() || it->second[index].empty()) return std::nullopt;
  return it->second[index];
}

const Catalog MESSAGES{embedded_catalog()};

std::string text_in(const Catalog& catalog, std::string_view code, std::string_view english) {
  std::optional<std::size_t> index = translation_index(code);
  // Returning before the lookup means "en" and unknown codes never trigger the one-time parse.
  if (!index) return std::string(english);
  if (auto found = catalog.find(english, *index)) return std::string(*found);
  return std::string(english);
}

std::string text_in(std::string_view code, std::string_view english) { return text_in(MESSAGES, code, english); }

std::string text(std::string_view english) { return text_in(resolve_language(system_languages()), english); }

}  // namespace kelm::i18n
