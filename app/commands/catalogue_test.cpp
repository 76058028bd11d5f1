/*
 * Pins the command table's totals, the exactness of name lookup and the order of declared
 * arguments, so that an accidental edit to the table shows up as a failure.
 */
#include "app/commands/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace sonvex::app {
namespace {

// Adding or removing a command means changing these totals. The length checks guard the bounds
// written into find_command.
TEST(Catalogue, HoldsEightyOneUniqueNamesOfWhichThirtyAsync) {
  auto all = catalogue();
  EXPECT_EQ(all.size(), 81u);
  std::set<std::string_view> names;
  for (const auto& c : all) {
    names.insert(c.name);
    EXPECT_GE(c.name.size(), 8u) << c.name;
    EXPECT_LE(c.name.size(), 25u) << c.name;
  }
  // The set drops repeats, so a duplicate name would leave it smaller than the table.
  EXPECT_EQ(names.size(), 81u);
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(), [](const auto& c) { return c.run == RunKind::Async; }),
      30);
}

// Names of 8 and 25 characters must pass the length check and those of 7 and 26 must not.
TEST(Catalogue, MatchesNamesExactly) {
  struct Row {
    const char* name;
    std::string text;
    bool found;
  };
  const Row rows[] = {
      {"8 characters", "exit_app", true},
      {"25 characters", "get_cached_plugin_updates", true},
      {"25 characters too", "apply_macos_window_layout", true},
      {"7 characters", "exit_ap", false},
      {"26 characters", "get_cached_plugin_updatesx", false},
      {"letter case", "Start_server", false},
      {"leading blank", " start_server", false},
      {"trailing blank", "start_server ", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(find_command(row.text) != nullptr, row.found) << row.name;
  }
}

TEST(Catalogue, DeclaresArgumentsInTheHandlersOrder) {
  const auto* start = find_command("start_server");
  ASSERT_NE(start, nullptr);
  // Stops the test before index 3 is read from a shorter list.
  ASSERT_EQ(start->arguments().size(), 4u);
  EXPECT_EQ(start->arguments()[0].key, "port");
  EXPECT_EQ(start->arguments()[3].key, "outputDevice");
  EXPECT_TRUE(start->takes_state);
  const auto* colors = find_command("save_theme_colors");
  ASSERT_NE(colors, nullptr);
  EXPECT_EQ(colors->arguments().size(), 7u);
  EXPECT_EQ(colors->arguments()[6].key, "error");
}

}  // namespace
}  // namespace sonvex::app
