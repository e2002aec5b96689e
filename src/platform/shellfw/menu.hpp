#pragma once

#include <string>
#include <vector>

#include "platform/shellfw/shellfw.hpp"

namespace kelm::platform::shellfw {

// What a predefined item does when chosen.
enum class MenuAction {
  None,
  About,
  Hide,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  FullScreen,
  Minimize,
  Zoom
};

struct MenuNode {
  std::string id;
  MenuKind kind = MenuKind::Plain;
  std::string text;  // empty for a separator
  MenuAction action = MenuAction::None;
  std::vector<MenuNode> children;
};

// The default application menu: an application submenu titled by the
// package name (about, hide and quit with the product name), then File,
// Edit, View and Window. Of the usual desktop default, what has no effect on
// Linux is left out (services, hiding other applications, showing them all)
// and so is the Help submenu, which would hold nothing: every entry does
// something.
std::vector<MenuNode> default_menu(const std::string& product_name, const std::string& package_name);

// Depth-first search by id; nullptr when absent.
MenuNode* find_menu_node(std::vector<MenuNode>& menu, const std::string& id);

std::vector<MenuEntry> entries_of(const std::vector<MenuNode>& nodes);

}  // namespace kelm::platform::shellfw
