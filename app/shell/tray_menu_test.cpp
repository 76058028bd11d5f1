/*
 * Checks the menu's order, ids and texts, and which ids is_tray_action accepts, without opening a
 * real menu.
 */
#include "app/shell/tray_menu.hpp"

#include <gtest/gtest.h>

namespace sonvex::shell {
namespace {

// Flattens each entry to one string, such as "show=Show App" or "-" for a separator, so a failed
// comparison prints readable rows.
std::vector<std::string> texts(const std::vector<TrayEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id.empty() ? "-" : e.id + "=" + e.text);
  return out;
}

TEST(TrayMenu, DefaultsThenStateFlipsOnlyTheTexts) {
  app::TrayMenuStrings strings;
  EXPECT_EQ(texts(tray_entries(strings, {})),
            (std::vector<std::string>{"show=Show App", "toggle_stream=Start Streaming", "-",
                                      "switch_cli=Switch to CLI Mode",
                                      "switch_tui=Switch to TUI Mode", "-", "exit=Exit"}));
  // Only the two texts that the flags select are replaced; with both flags true, rows 0 and 1 must
  // carry them.
  strings.hide = "Verbergen";
  strings.stop = "Stopp";
  auto flipped = texts(tray_entries(strings, {true, true}));
  EXPECT_EQ(flipped[0], "show=Verbergen");
  EXPECT_EQ(flipped[1], "toggle_stream=Stopp");
}

TEST(TrayMenu, OnlyTheFiveActionsReachThePage) {
  for (const char* id : {"show", "toggle_stream", "switch_cli", "switch_tui", "exit"}) {
    EXPECT_TRUE(is_tray_action(id)) << id;
  }
  EXPECT_FALSE(is_tray_action("quit"));
  EXPECT_FALSE(is_tray_action(""));
}

}  // namespace
}  // namespace sonvex::shell
