/*
 * Adapts the framework's application menu to the localisation module's menu interface. Each
 * AppMenuEntry holds a copy of the app and one framework entry, and forwards text reads, text
 * writes and submenu listing to the app by the entry's id, turning a framework failure into a
 * MenuError with its text. localize_app_menu wraps the top-level entries and lets
 * i18n::localize_menu walk and rewrite them.
 */
#include "shell/languages.hpp"

#include "i18n/i18n.hpp"
#include "i18n/menu.hpp"

namespace kelm::shell {
namespace {

namespace fw = platform::shellfw;

// One entry of the application menu, as the localisation walk sees it.
class AppMenuEntry : public i18n::MenuEntry {
 public:
  AppMenuEntry(fw::App app, fw::MenuEntry entry) : app_(std::move(app)), entry_(std::move(entry)) {}

  Kind kind() const override {
    switch (entry_.kind) {
      case fw::MenuKind::Plain: return Kind::Plain;
      case fw::MenuKind::Submenu: return Kind::Submenu;
      case fw::MenuKind::Predefined: return Kind::Predefined;
      case fw::MenuKind::Check: return Kind::Check;
      case fw::MenuKind::Icon: return Kind::Icon;
    }
    // Reached only for a kind value outside the listed enumerators; such an entry is treated as
    // plain.
    return Kind::Plain;
  }

  i18n::MenuResult<std::string> text() override {
    auto r = app_.menu_text(entry_.id);
    if (auto* f = std::get_if<fw::Failure>(&r)) return i18n::MenuError{f->text};
    return std::get<std::string>(std::move(r));
  }

  std::optional<i18n::MenuError> set_text(const std::string& text) override {
    if (auto f = app_.set_menu_text(entry_.id, text)) return i18n::MenuError{f->text};
    return std::nullopt;
  }

  // Children are wrapped afresh on every call, so the walk sees each submenu as the framework
  // reports it at that moment.
  i18n::MenuResult<std::vector<std::unique_ptr<i18n::MenuEntry>>> items() override {
    auto r = app_.submenu_items(entry_.id);
    if (auto* f = std::get_if<fw::Failure>(&r)) return i18n::MenuError{f->text};
    return wrap(app_, std::get<std::vector<fw::MenuEntry>>(r));
  }

  static std::vector<std::unique_ptr<i18n::MenuEntry>> wrap(const fw::App& app, const std::vector<fw::MenuEntry>& in) {
    std::vector<std::unique_ptr<i18n::MenuEntry>> out;
    for (auto& e : in) out.push_back(std::make_unique<AppMenuEntry>(app, e));
    return out;
  }

 private:
  fw::App app_;
  fw::MenuEntry entry_;
};

}  // namespace

std::vector<std::string> system_languages() { return i18n::system_languages(); }

fw::Status localize_app_menu(fw::App& app) {
  auto menu = app.app_menu();
  // An app with no application menu counts as success: there is nothing to translate.
  if (!menu) return std::nullopt;
  if (auto failed = i18n::localize_menu(AppMenuEntry::wrap(app, *menu))) return fw::Failure{failed->message};
  return std::nullopt;
}

}  // namespace kelm::shell
