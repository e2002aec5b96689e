#pragma once

// Relabelling and translating the default application menu the shell builds.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelm::i18n {

// A failed menu operation, as the shell framework words it.
struct MenuError {
  std::string message;
  bool operator==(const MenuError&) const = default;
};

template <class T>
using MenuResult = std::variant<T, MenuError>;

// What the walk needs of one menu entry; the shell adapts its menu types.
class MenuEntry {
 public:
  enum class Kind { Plain, Submenu, Predefined, Check, Icon };

  virtual ~MenuEntry() = default;
  virtual Kind kind() const = 0;
  // The entry's text; a submenu's title.
  virtual MenuResult<std::string> text() = 0;
  // nullopt on success.
  virtual std::optional<MenuError> set_text(const std::string& text) = 0;
  // A submenu's entries; only asked of submenus.
  virtual MenuResult<std::vector<std::unique_ptr<MenuEntry>>> items() = 0;
};

// The product's label for a menu entry's text, in the interface language
// `code`: about, quit and hide entries name the product, the package name
// becomes the product name, every "&" is dropped, then it is translated.
std::string menu_label_in(std::string_view code, std::string_view text);
// The same in the system's interface language.
std::string menu_label(std::string_view text);

// Relabels plain entries, predefined entries (separators, whose text is
// empty, stay) and submenu titles, down through every submenu; check and
// icon entries stay as they are. Gives the first failure of a read or a set
// (nullopt when there is none); entries relabelled before it keep their text.
std::optional<MenuError> localize_menu_in(std::string_view code, const std::vector<std::unique_ptr<MenuEntry>>& items);
std::optional<MenuError> localize_menu(const std::vector<std::unique_ptr<MenuEntry>>& items);

}  // namespace kelm::i18n
