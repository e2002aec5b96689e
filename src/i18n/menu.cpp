/*
 * Translates the labels of a shell menu tree. menu_label_in strips "&" mnemonic markers, swaps
 * generic about, quit and hide labels for ones naming the product, then looks the result up in the
 * catalog. localize_menu_in walks the entries recursively through the MenuEntry interface, writing
 * each new label back and stopping at the first failed read or write.
 */
#include "i18n/menu.hpp"

#include "i18n/i18n.hpp"

namespace kelm::i18n {

namespace {

// The package name the framework gives the application's own menu.
constexpr std::string_view kPackageName = "brackenmoor-kelm";

bool is_word(std::string_view text, std::string_view word) {
  // A whole leading word: "Quit" and "Quit Editor" match "Quit", while "Quitter" does not.
  return text == word || (text.size() > word.size() && text.starts_with(word) && text[word.size()] == ' ');
}

std::string_view product_label(std::string_view text) {
  if (is_word(text, "About")) return "About Tandemquill";
  if (is_word(text, "Quit")) return "Exit Tandemquill";
  // Tested before the "Hide" word match, which would otherwise turn "Hide Others" into the
  // product's hide label.
  if (text == "Hide Others") return text;
  if (is_word(text, "Hide")) return "Hide Tandemquill";
  if (text == kPackageName) return "Tandemquill";
  return text;
}

std::optional<MenuError> relabel(std::string_view code, MenuEntry& entry, bool keep_empty) {
  MenuResult<std::string> read = entry.text();
  if (auto* e = std::get_if<MenuError>(&read)) return *e;
  const std::string& text = std::get<std::string>(read);
  // Only predefined entries pass keep_empty, so a separator's empty text is never written back.
  if (keep_empty && text.empty()) return std::nullopt;
  return entry.set_text(menu_label_in(code, text));
}

}  // namespace

std::string menu_label_in(std::string_view code, std::string_view text) {
  std::string bare;
  bare.reserve(text.size());
  for (char c : text) {
    if (c != '&') bare.push_back(c);
  }
  // product_label may return a view into bare, which stays alive until text_in has copied the
  // result; "&Quit" becomes "Quit" before the match.
  return text_in(code, product_label(bare));
}

std::string menu_label(std::string_view text) { return menu_label_in(resolve_language(system_languages()), text); }

std::optional<MenuError> localize_menu_in(std::string_view code, const std::vector<std::unique_ptr<MenuEntry>>& items) {
  for (const auto& item : items) {
    switch (item->kind()) {
      case MenuEntry::Kind::Plain:
        if (auto e = relabel(code, *item, false)) return e;
        break;
      case MenuEntry::Kind::Predefined:
        if (auto e = relabel(code, *item, true)) return e;
        break;
      case MenuEntry::Kind::Submenu: {
        if (auto e = relabel(code, *item, false)) return e;
        // The title is set before the children are read, so a failing items() leaves the title
        // already changed.
        auto children = item->items();
        if (auto* e = std::get_if<MenuError>(&children)) return *e;
        if (auto e = localize_menu_in(code, std::get<0>(children))) return e;
        break;
      }
      case MenuEntry::Kind::Check:
      case MenuEntry::Kind::Icon: break;
    }
  }
  return std::nullopt;
}

std::optional<MenuError> localize_menu(const std::vector<std::unique_ptr<MenuEntry>>& items) {
  return localize_menu_in(resolve_language(system_languages()), items);
}

}  // namespace kelm::i18n
