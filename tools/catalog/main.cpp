// Checks the localisation catalog and, when asked, writes it out as a C++
// source the program embeds. Nothing is written unless every rule holds, so
// a broken catalog stops the build.
//
//   kelm-catalog CATALOG.json [--embed OUT.cpp]

#include "rules.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

bool write_embedding(const std::string& text, const std::filesystem::path& out) {
  std::ostringstream src;
  src << "// Generated from i18n/catalog.json by kelm-catalog; do not edit.\n"
         "#include \"i18n/embedded.hpp\"\n\n"
         "namespace kelm::i18n {\n\nnamespace {\nconstexpr char kText[] = {\n";
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    src << "'\\x" << hex[b >> 4] << hex[b & 15] << "',";
    if (i % 16 == 15) src << '\n';
  }
  src << "'\\0'};\n}  // namespace\n\n"
         "std::string_view embedded_catalog() noexcept { return {kText, sizeof kText - 1}; }\n\n"
         "}  // namespace kelm::i18n\n";
  std::filesystem::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << src.str();
    if (!f.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--embed")) {
    std::cerr << "usage: kelm-catalog CATALOG.json [--embed OUT.cpp]\n";
    return 2;
  }
  const std::string file = argv[1];
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << file << ": cannot be read\n";
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto result = kelm::tools::catalog::check(text);
  for (const auto& p : result.problems) std::cerr << kelm::tools::catalog::describe(p, file) << '\n';
  if (!result.ok()) {
    // An embedding left from an earlier run must not outlive the catalog it came from.
    if (argc == 4) std::filesystem::remove(argv[3]);
    std::cerr << file << ": the localisation catalog breaks " << result.problems.size()
              << (result.problems.size() == 1 ? " rule" : " rules") << "; nothing was embedded\n";
    return 1;
  }
  if (argc == 4 && !write_embedding(text, argv[3])) {
    std::cerr << argv[3] << ": cannot be written\n";
    return 1;
  }
  return 0;
}
