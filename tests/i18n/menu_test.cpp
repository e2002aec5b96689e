/*
 * Tests menu relabelling. menu_label_in turns one label into its localized form, and
 * localize_menu_in walks a tree of MenuEntry objects, reading, setting and listing entries only
 * through that interface. FakeEntry logs every call to a shared journal and can fail one chosen
 * step, Tree owns the fakes, and Proxy gives the walk owning pointers that leave the fakes alone.
 * ModelEntry adapts the shell's default menu model, so the last test can check the French result
 * of the real default menu.
 */
#include "i18n/i18n.hpp"
#include "i18n/menu.hpp"

#include <gtest/gtest.h>

#include "platform/shellfw/menu.hpp"

namespace kelm::i18n {
namespace {

// A menu entry that records what the walk does to it and can fail one step.
struct FakeEntry final : MenuEntry {
  Kind k;
  std::string label;
  std::string id;                    // the first text, so errors name the entry whatever it reads now
  std::vector<FakeEntry*> children;  // owned by the test's tree
  // The shared journal gets lines of the form "text ", "set " or "items " followed by the current
  // label or the new text.
  std::vector<std::string>* log;
  std::string fail_on;  // "text", "set" or "items"

  // Members initialise in declaration order, so label copies text before id moves from it;
  // swapping the two declarations would leave label empty.
  FakeEntry(Kind kind, std::string text, std::vector<std::string>* journal)
      : k(kind), label(text), id(std::move(text)), log(journal) {}

  Kind kind() const override { return k; }
  MenuResult<std::string> text() override {
    // Logs before checking fail_on, so a failed read still shows in the journal.
    log->push_back("text " + label);
    if (fail_on == "text") return MenuError{"cannot read " + id};
    return label;
  }
  std::optional<MenuError> set_text(const std::string& t) override {
    log->push_back("set " + t);
    // On failure the label is left as it was, which the failure test relies on.
    if (fail_on == "set") return MenuError{"cannot set " + id};
    label = t;
    return std::nullopt;
  }
  MenuResult<std::vector<std::unique_ptr<MenuEntry>>> items() override {
    log->push_back("items " + label);
    if (fail_on == "items") return MenuError{"cannot list " + id};
    // Each call builds fresh proxies, so the walk can destroy what it receives while the children
    // stay in the tree.
    std::vector<std::unique_ptr<MenuEntry>> out;
    for (auto* c : children) out.push_back(std::make_unique<Proxy>(c));
    return out;
  }

  // The walk owns what items() gives; proxies keep the test's tree alive.
  struct Proxy final : MenuEntry {
    // Not owned; it points into Tree::all, which outlives the walk.
    FakeEntry* target;
    explicit Proxy(FakeEntry* t) : target(t) {}
    Kind kind() const override { return target->kind(); }
    MenuResult<std::string> text() override { return target->text(); }
    std::optional<MenuError> set_text(const std::string& t) override { return target->set_text(t); }
    MenuResult<std::vector<std::unique_ptr<MenuEntry>>> items() override { return target->items(); }
  };
};

using Kind = MenuEntry::Kind;

TEST(MenuLabel, ProductLabelsThenTranslation) {
  // Labels naming the project become product labels first, and any other label goes through the
  // catalog; & markers are dropped before matching. The word before the name must be exact in case
  // and followed by one plain space, and the project name must match exactly, so a tab, a capital
  // or a trailing space leaves the label untouched.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"en", "About brackenmoor-kelm", "About Tandemquill"},
      {"en", "About", "About Tandemquill"},
      {"de", "About Tandemquill", "Über Tandemquill"},
      {"de", "&About brackenmoor-kelm", "Über Tandemquill"},
      {"fr", "A&bout brackenmoor-kelm", "À propos de Tandemquill"},
      {"ja", "Quit brackenmoor-kelm", "Tandemquill を終了"},
      {"ko", "Quit", "Tandemquill 종료"},
      {"en", "Quit brackenmoor-kelm", "Exit Tandemquill"},
      {"ru", "Hide brackenmoor-kelm", "Скрыть Tandemquill"},
      {"ar", "Hide", "إخفاء Tandemquill"},
      {"en", "Hide Others", "Hide Others"},
      {"en", "&Hide Others", "Hide Others"},
      {"zh-Hans", "brackenmoor-kelm", "Tandemquill"},
      {"ar", "brackenmoor-kelm", "Tandemquill"},
      {"de", "&brackenmoor-kelm", "Tandemquill"},
      {"en", "Brackenmoor-kelm", "Brackenmoor-kelm"},
      {"en", "brackenmoor-kelm ", "brackenmoor-kelm "},
      // A word without a following space is no product label.
      {"en", "Abouts", "Abouts"},
      {"en", "Hidden", "Hidden"},
      {"en", "Quitting", "Quitting"},
      {"de", "about brackenmoor-kelm", "about brackenmoor-kelm"},
      {"en", "About\tbrackenmoor-kelm", "About\tbrackenmoor-kelm"},
      {"en", "", ""},
      {"de", "&&", ""},
  };
  // For example, with de and the About label carrying a leading &, the marker is dropped, the
  // label is read as the product's About entry, and the German catalog text for that key is
  // returned.
  for (const auto& [code, text, want] : cases) EXPECT_EQ(menu_label_in(code, text), want) << code << " " << text;
}

TEST(MenuLabel, DefaultLabelsAreTranslatedByTheirOwnKeys) {
  // Keys that the label leaves unchanged reach the catalog as they are.
  for (const char* key :
       {"File", "Edit", "View", "Window", "Undo", "Redo", "Cut", "Copy", "Paste", "Select All", "Minimize", "Zoom",
        "Close Window", "Toggle Full Screen", "Services", "Hide Others", "Show All"}) {
    for (std::size_t i = 1; i < LANGUAGES.size(); ++i) {
      EXPECT_EQ(menu_label_in(LANGUAGES[i], key), text_in(LANGUAGES[i], key)) << key;
    }
    EXPECT_EQ(menu_label_in("en", key), key);
  }
  // Hide Others starts with Hide and a space but is still looked up by its own key, not read as a
  // Hide product label; Hidden has no space after Hide, so it comes back unchanged.
  EXPECT_EQ(menu_label_in("de", "Hide Others"), text_in("de", "Hide Others"));
  EXPECT_EQ(menu_label_in("de", "Hidden"), "Hidden");
}

// Owns every fake entry and the journal they share. Entries refer to one another by raw pointer,
// so the tree must outlive any walk over them.
struct Tree {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<FakeEntry>> all;
  FakeEntry* add(Kind k, std::string text) {
    all.push_back(std::make_unique<FakeEntry>(k, std::move(text), &log));
    return all.back().get();
  }
};

// A German walk over an app submenu and an Edit submenu with a nested one, covering every Kind.
TEST(LocalizeMenu, RelabelsEveryKindAsItShould) {
  Tree t;
  auto* app = t.add(Kind::Submenu, "brackenmoor-kelm");
  auto* about = t.add(Kind::Predefined, "About brackenmoor-kelm");
  auto* sep = t.add(Kind::Predefined, "");
  auto* hide = t.add(Kind::Predefined, "Hide brackenmoor-kelm");
  auto* others = t.add(Kind::Predefined, "Hide Others");
  auto* quit = t.add(Kind::Predefined, "Quit brackenmoor-kelm");
  app->children = {about, sep, hide, others, quit};
  auto* edit = t.add(Kind::Submenu, "Edit");
  auto* find = t.add(Kind::Submenu, "Find");
  auto* deep = t.add(Kind::Plain, "Copy");
  find->children = {deep};
  auto* check = t.add(Kind::Check, "Hide");
  auto* icon = t.add(Kind::Icon, "Paste");
  auto* plain = t.add(Kind::Plain, "&Undo");
  edit->children = {find, check, icon, plain};

  std::vector<std::unique_ptr<MenuEntry>> top;
  top.push_back(std::make_unique<FakeEntry::Proxy>(app));
  top.push_back(std::make_unique<FakeEntry::Proxy>(edit));

  // nullopt means the walk finished without error.
  EXPECT_EQ(localize_menu_in("de", top), std::nullopt);
  EXPECT_EQ(app->label, "Tandemquill");
  EXPECT_EQ(about->label, "Über Tandemquill");
  EXPECT_EQ(sep->label, "");
  EXPECT_EQ(hide->label, "Tandemquill ausblenden");
  EXPECT_EQ(others->label, text_in("de", "Hide Others"));
  EXPECT_EQ(quit->label, "Tandemquill beenden");
  EXPECT_EQ(edit->label, text_in("de", "Edit"));
  // Find keeps its label, yet its child below is still translated, so the walk descends into
  // submenus whatever their text.
  EXPECT_EQ(find->label, "Find");
  EXPECT_EQ(deep->label, text_in("de", "Copy"));
  // Check and Icon entries keep their text even when it matches a catalog key.
  EXPECT_EQ(check->label, "Hide");
  EXPECT_EQ(icon->label, "Paste");
  EXPECT_EQ(plain->label, text_in("de", "Undo"));
  // Check and icon entries are not even read; the separator is read, not set.
  for (const auto& line : t.log) {
    EXPECT_NE(line, "text Hide");
    EXPECT_NE(line, "text Paste");
  }
  // Exactly one read with empty text, the separator's, and no set with empty text, so an empty
  // label is read but never written back.
  EXPECT_EQ(std::count(t.log.begin(), t.log.end(), "text "), 1);
  EXPECT_EQ(std::count(t.log.begin(), t.log.end(), "set "), 0);
}

TEST(LocalizeMenu, FirstFailureEndsTheWalkAndKeepsEarlierLabels) {
  // Makes the Window submenu fail at each step in turn; the walk must stop there and return an
  // error that names it.
  for (const char* step : {"text", "set", "items"}) {
    Tree t;
    auto* first = t.add(Kind::Plain, "Cut");
    auto* sub = t.add(Kind::Submenu, "Window");
    auto* inner = t.add(Kind::Plain, "Zoom");
    sub->children = {inner};
    auto* after = t.add(Kind::Plain, "Paste");
    sub->fail_on = step;
    std::vector<std::unique_ptr<MenuEntry>> top;
    for (auto* e : {first, sub, after}) top.push_back(std::make_unique<FakeEntry::Proxy>(e));

    auto error = localize_menu_in("fr", top);
    ASSERT_TRUE(error.has_value()) << step;
    // The message names the original text through id, even in the items case, where the label is
    // already French.
    EXPECT_NE(error->message.find("Window"), std::string::npos) << step;
    EXPECT_EQ(first->label, text_in("fr", "Cut")) << step;
    // Neither the submenu's child nor the later sibling is touched once the failure happens.
    EXPECT_EQ(inner->label, "Zoom") << step;
    // A submenu whose entries cannot be listed has been relabelled already.
    EXPECT_EQ(sub->label, std::string(step) == "items" ? text_in("fr", "Window") : "Window") << step;
    EXPECT_EQ(after->label, "Paste") << step;
  }
}

// English leaves catalog keys as they are, but labels naming the project still become the product
// name.
TEST(LocalizeMenu, EnglishKeepsDefaultLabelsAndNamesTheProduct) {
  Tree t;
  auto* app = t.add(Kind::Submenu, "brackenmoor-kelm");
  auto* about = t.add(Kind::Predefined, "About brackenmoor-kelm");
  app->children = {about};
  auto* view = t.add(Kind::Submenu, "View");
  std::vector<std::unique_ptr<MenuEntry>> top;
  top.push_back(std::make_unique<FakeEntry::Proxy>(app));
  top.push_back(std::make_unique<FakeEntry::Proxy>(view));
  EXPECT_EQ(localize_menu_in("en", top), std::nullopt);
  EXPECT_EQ(app->label, "Tandemquill");
  EXPECT_EQ(about->label, "About Tandemquill");
  EXPECT_EQ(view->label, "View");
}

// The shell's default menu model, walked as the setup hook walks it.
struct ModelEntry final : MenuEntry {
  // Points into the vector the test owns. wrap takes the addresses of its elements, so that vector
  // must not grow or shrink while wrappers exist.
  platform::shellfw::MenuNode* node;
  explicit ModelEntry(platform::shellfw::MenuNode* n) : node(n) {}
  Kind kind() const override {
    // Anything other than a submenu is reported as Predefined, so no model leaf is treated as
    // Check or Icon.
    return node->kind == platform::shellfw::MenuKind::Submenu ? Kind::Submenu : Kind::Predefined;
  }
  MenuResult<std::string> text() override { return node->text; }
  std::optional<MenuError> set_text(const std::string& t) override {
    node->text = t;
    return std::nullopt;
  }
  MenuResult<std::vector<std::unique_ptr<MenuEntry>>> items() override { return wrap(node->children); }
  static std::vector<std::unique_ptr<MenuEntry>> wrap(std::vector<platform::shellfw::MenuNode>& nodes) {
    std::vector<std::unique_ptr<MenuEntry>> out;
    for (auto& n : nodes) out.push_back(std::make_unique<ModelEntry>(&n));
    return out;
  }
};

// Builds the shell's default menu, localizes it to French, then compares each top-level text and
// each item's id, action and text with the table; separators keep an empty text and A::None.
TEST(DefaultMenu, EveryEntryActsAndKeepsItsTranslation) {
  using platform::shellfw::MenuAction;
  using A = MenuAction;
  // What is left of the usual desktop default, in order, with what each does
  // and its French label; a separator has neither.
  const std::vector<std::tuple<std::string, std::vector<std::tuple<std::string, A, std::string>>>> want = {
      {"Tandemquill",
       {{"app.about", A::About, "À propos de Tandemquill"},
        {"app.sep1", A::None, ""},
        {"app.hide", A::Hide, "Masquer Tandemquill"},
        {"app.sep2", A::None, ""},
        {"app.quit", A::Quit, "Quitter Tandemquill"}}},
      {"Fichier", {{"file.close", A::CloseWindow, "Fermer la fenêtre"}}},
      {"Édition",
       {{"edit.undo", A::Undo, "Annuler"},
        {"edit.redo", A::Redo, "Rétablir"},
        {"edit.sep1", A::None, ""},
        {"edit.cut", A::Cut, "Couper"},
        {"edit.copy", A::Copy, "Copier"},
        {"edit.paste", A::Paste, "Coller"},
        {"edit.select_all", A::SelectAll, "Tout sélectionner"}}},
      {"Présentation", {{"view.fullscreen", A::FullScreen, "Activer/désactiver le plein écran"}}},
      {"Fenêtre",
       {{"window.minimize", A::Minimize, "Réduire"},
        {"window.zoom", A::Zoom, "Réduire/agrandir"},
        {"window.sep1", A::None, ""},
        {"window.close", A::CloseWindow, "Fermer la fenêtre"}}},
  };
  auto menu = platform::shellfw::default_menu("Tandemquill", "brackenmoor-kelm");
  ASSERT_EQ(localize_menu_in("fr", ModelEntry::wrap(menu)), std::nullopt);
  // remove_const_t gives want's type without const, so got can be filled and compared with ==
  // directly.
  std::remove_const_t<decltype(want)> got;
  for (auto& top : menu) {
    EXPECT_EQ(top.kind, platform::shellfw::MenuKind::Submenu);
    std::vector<std::tuple<std::string, A, std::string>> items;
    for (auto& item : top.children) {
      items.emplace_back(item.id, item.action, item.text);
      // Every item must be a leaf; a nested submenu would escape the comparison.
      EXPECT_TRUE(item.children.empty()) << item.id;
    }
    got.emplace_back(top.text, items);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kelm::i18n
