#include "app/shell/plugin_window.hpp"

#include <gtest/gtest.h>

namespace sonvex::shell {
namespace {

TEST(PluginWindow, OneLabelPerIdWithDotsAsHyphens) {
  EXPECT_EQ(plugin_window_label("com.example.tool"), "plugin-window-com-example-tool");
  EXPECT_EQ(plugin_window_label("a.b"), plugin_window_label("a-b"));
}

TEST(PluginWindow, PanelPathSurvivesSlashesAndPercents) {
  EXPECT_EQ(plugin_window_path("a.b", "p"), "index.html#/plugin/a.b/p");
  // Unencoded, "x/y" would name panel "x" of the path "a.b/x/y".
  EXPECT_EQ(plugin_window_path("a.b", "x/y"), "index.html#/plugin/a.b/x%2Fy");
  EXPECT_EQ(plugin_window_path("a.b", "50%"), "index.html#/plugin/a.b/50%25");
}

}  // namespace
}  // namespace sonvex::shell
