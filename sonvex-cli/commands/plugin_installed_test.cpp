/*
 * Checks the list and the enable and disable commands against real files in a project fixture,
 * comparing the exact text on out and the saved JSON. The cases cover a missing and an empty
 * plugin folder, state keyed by id rather than folder name, and an unknown id that must leave the
 * state file as it was.
 */
#include "sonvex-cli/commands/plugin_installed.hpp"

#include <gtest/gtest.h>

#include "sonvex-cli/testing/plugin_project.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;
using testing::wasm_manifest;

class Installed : public testing::PluginProject {
 protected:
  // The folder name and the manifest's id are given separately, so a test can make them differ.
  void plugin(const std::string& folder, const std::string& manifest) {
    put_at(plugins_dir() / folder / "plugin.json", manifest);
  }
};

TEST(PadRight, CountsCharactersNotBytes) {
  EXPECT_EQ(pad_right("版本", 4), "版本  ");
  EXPECT_EQ(pad_right("abc", 2), "abc");
  EXPECT_EQ(pad_right("", 1), " ");
}

TEST_F(Installed, ListSaysWhenThereIsNothing) {
  ASSERT_TRUE(plugin_list(io_.console()));
  EXPECT_EQ(io_.out.text(), "(插件目录不存在: " + plugins_dir().string() + ")\n");
  // The folder now has one entry, but without a plugin.json it makes no row.
  fs::create_directories(plugins_dir() / "empty");
  // A fresh capture, since io_ still holds the first message and the comparison is exact.
  testing::CapturedConsole io;
  ASSERT_TRUE(plugin_list(io.console()));
  EXPECT_EQ(io.out.text(), "(未安装插件)\n");
}

// The list once read the state under the folder's name and called a plugin saved as
// enabled disabled.
TEST_F(Installed, ListShowsRowsWithTheStateStoredUnderTheId) {
  plugin("dev.test.hello", wasm_manifest());
  plugin("broken", "{");
  // 9 + 40 = 49 characters, four more than the 45 of the ID column, so pad_right adds nothing and
  // the separating blank alone follows.
  const std::string long_id = "dev.test." + std::string(40, 'l');
  plugin("other-folder", wasm_manifest(long_id));
  // "broken" is keyed by its folder name because its manifest yields no id, while the long id is
  // keyed by itself although its folder is "other-folder".
  put_at(state_path(), R"({"dev.test.hello":{"enabled":true,"config":{}},)"
                       R"("broken":{"enabled":true},)"
                       "\"" +
                           long_id + R"(":{"enabled":true}})");
  ASSERT_TRUE(plugin_list(io_.console()));
  const std::string out = io_.out.text();
  auto row = [](std::string a, std::string b, std::string c, std::string d) {
    return pad_right(a, 45) + " " + pad_right(b, 10) + " " + pad_right(c, 8) + " " + d + "\n";
  };
  EXPECT_TRUE(out.starts_with(row("ID", "版本", "运行时", "状态"))) << out;
  EXPECT_NE(out.find(row("dev.test.hello", "1.0.0", "wasm", "启用")), std::string::npos) << out;
  EXPECT_NE(out.find(row("broken", "?", "?", "启用")), std::string::npos) << out;
  // Its state lies under the id, not the folder name; the long id pushes the rest.
  EXPECT_NE(out.find(long_id + " 1.0.0      wasm     启用\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("共 3 个插件\n")) << out;
}

TEST_F(Installed, EnableAndDisableSaveTheFlag) {
  plugin("dev.test.hello", wasm_manifest());
  ASSERT_TRUE(plugin_set_enabled("dev.test.hello", true, io_.console()));
  EXPECT_NE(read(state_path()).find("\"enabled\": true"), std::string::npos);
  ASSERT_TRUE(plugin_set_enabled("dev.test.hello", false, io_.console()));
  // Both calls wrote to the same console, so the two messages stand in order.
  EXPECT_EQ(io_.out.text(), "已启用插件: dev.test.hello\n已禁用插件: dev.test.hello\n");
  EXPECT_NE(read(state_path()).find("\"enabled\": false"), std::string::npos);
}

TEST_F(Installed, EnableOfAnUnknownIdLeavesTheStateFile) {
  plugin("dev.test.hello", wasm_manifest());
  put_at(state_path(), R"({"dev.test.hello":{"enabled":true,"config":{"k":1}}})");
  auto got = plugin_set_enabled("no.such.id", true, io_.console());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "unknown plugin: no.such.id");
  // Compared as a whole: even rewriting the same values in another layout would fail here.
  EXPECT_EQ(read(state_path()), R"({"dev.test.hello":{"enabled":true,"config":{"k":1}}})");
  EXPECT_EQ(io_.out.text(), "");
}

}  // namespace
}  // namespace sonvex_cli::commands
