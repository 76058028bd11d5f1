/*
 * Builds the tray menu's rows as plain data and checks clicked ids against a fixed list, with no
 * GTK involved in either.
 */
#include "app/shell/tray_menu.hpp"

#include <array>
#include <string_view>

namespace sonvex::shell {

std::vector<TrayEntry> tray_entries(const app::TrayMenuStrings& strings,
                                    const app::TrayState& state) {
  return {
      {"show", state.window_visible ? strings.hide : strings.show},
      {"toggle_stream", state.is_streaming ? strings.stop : strings.start},
      {"", ""},
      {"switch_cli", strings.switch_cli},
      {"switch_tui", strings.switch_tui},
      {"", ""},
      {"exit", strings.exit},
  };
}

bool is_tray_action(std::string_view id) {
  // This list repeats the ids of tray_entries by hand, so a new clickable entry has to be added in
  // both places.
  constexpr std::array<std::string_view, 5> kActions{"show", "toggle_stream", "switch_cli",
                                                     "switch_tui", "exit"};
  for (auto a : kActions)
    if (a == id) return true;
  return false;
}

}  // namespace sonvex::shell
