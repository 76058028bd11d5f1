#pragma once
// The records the front end hands the shell: the tray's texts and state, the blur
// regions of a window and the application-menu tree. Only read, never written back.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sonvex::app {

// The tray menu's texts in the user's language; every key required.
struct TrayMenuStrings {
  std::string tooltip = "Sonvex Desktop";
  std::string show = "Show App";
  std::string hide = "Hide App";
  std::string start = "Start Streaming";
  std::string stop = "Stop Streaming";
  std::string exit = "Exit";
  std::string switch_cli = "Switch to CLI Mode";
  std::string switch_tui = "Switch to TUI Mode";
  bool operator==(const TrayMenuStrings&) const = default;
};

struct TrayState {
  bool window_visible = false;
  bool is_streaming = false;
  bool operator==(const TrayState&) const = default;
};

// A page rectangle to blur behind, in page pixels.
struct BlurRect {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
  bool operator==(const BlurRect&) const = default;
};

struct MenuNode;

// One node of the application menu, tagged by its "kind".
struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool operator==(const MenuItem&) const = default;
};
struct MenuCheck {
  std::string id;
  std::string label;
  bool checked = false;
  bool enabled = true;
  bool operator==(const MenuCheck&) const = default;
};
struct MenuSeparator {
  bool operator==(const MenuSeparator&) const = default;
};
struct MenuSubmenu {
  std::string label;
  bool enabled = true;
  std::optional<std::string> role;
  std::vector<MenuNode> items;
  bool operator==(const MenuSubmenu&) const;
};
struct MenuPredefined {
  std::string name;
  std::optional<std::string> label;
  bool operator==(const MenuPredefined&) const = default;
};

struct MenuNode {
  std::variant<MenuItem, MenuCheck, MenuSeparator, MenuSubmenu, MenuPredefined> node;
  bool operator==(const MenuNode&) const = default;
};

inline bool MenuSubmenu::operator==(const MenuSubmenu& o) const {
  return label == o.label && enabled == o.enabled && role == o.role && items == o.items;
}

}  // namespace sonvex::app
