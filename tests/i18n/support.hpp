#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace kelm::i18n::test {

inline std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(KELM_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table of language-rule cases the page runs as well.
inline const nlohmann::json& language_cases() {
  static const nlohmann::json cases = nlohmann::json::parse(read_source_file("i18n/language-cases.json"));
  return cases;
}

}  // namespace kelm::i18n::test
