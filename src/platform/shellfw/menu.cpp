/*
 * Builds the default application menu model and finds nodes in it. Nodes are plain values. The
 * helpers item, separator and submenu fill MenuNode's fields in declaration order. find_menu_node
 * walks the tree depth-first, and entries_of reduces one level to id and kind pairs for callers
 * outside the backend.
 */
#include "platform/shellfw/menu.hpp"

namespace kelm::platform::shellfw {
namespace {

MenuNode item(std::string id, std::string text, MenuAction a) {
  return MenuNode{std::move(id), MenuKind::Predefined, std::move(text), a, {}};
}
// Predefined with empty text is exactly what build_menubar turns into a separator widget.
MenuNode separator(std::string id) { return MenuNode{std::move(id), MenuKind::Predefined, "", MenuAction::None, {}}; }
MenuNode submenu(std::string id, std::string title, std::vector<MenuNode> children) {
  return MenuNode{std::move(id), MenuKind::Submenu, std::move(title), MenuAction::None, std::move(children)};
}

}  // namespace

// Ids are prefixed by their submenu and are distinct, so find_menu_node's first match is the only
// one. With the product "Foo", the application items read "About Foo", "Hide Foo" and "Quit Foo".
std::vector<MenuNode> default_menu(const std::string& product, const std::string& package) {
  using A = MenuAction;
  return {
      submenu("app", package,
              {item("app.about", "About " + product, A::About), separator("app.sep1"),
               item("app.hide", "Hide " + product, A::Hide), separator("app.sep2"),
               item("app.quit", "Quit " + product, A::Quit)}),
      submenu("file", "File", {item("file.close", "Close Window", A::CloseWindow)}),
      submenu("edit", "Edit",
              {item("edit.undo", "Undo", A::Undo), item("edit.redo", "Redo", A::Redo), separator("edit.sep1"),
               item("edit.cut", "Cut", A::Cut), item("edit.copy", "Copy", A::Copy),
               item("edit.paste", "Paste", A::Paste), item("edit.select_all", "Select All", A::SelectAll)}),
      submenu("view", "View", {item("view.fullscreen", "Toggle Full Screen", A::FullScreen)}),
      submenu("window", "Window",
              {item("window.minimize", "Minimize", A::Minimize), item("window.zoom", "Zoom", A::Zoom),
               separator("window.sep1"), item("window.close", "Close Window", A::CloseWindow)}),
  };
}

// Pre-order: a node is checked before its children. The pointer points into the vector and stays
// valid only while that vector is not resized.
MenuNode* find_menu_node(std::vector<MenuNode>& menu, const std::string& id) {
  for (auto& n : menu) {
    if (n.id == id) return &n;
    if (auto* c = find_menu_node(n.children, id)) return c;
  }
  return nullptr;
}

// One level only; children are not included.
std::vector<MenuEntry> entries_of(const std::vector<MenuNode>& nodes) {
  std::vector<MenuEntry> out;
  for (auto& n : nodes) out.push_back({n.id, n.kind});
  return out;
}

}  // namespace kelm::platform::shellfw
