/*
 * Saves plugin states through a PluginManager that uses the real saver, then compares the file's
 * bytes or the error text. Each test works in its own temporary directory, removed afterwards.
 */
#include "sonvex-core/plugins/state_saver.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sonvex-plugin/plugin_manager.hpp"

namespace sonvex_core::plugins {
namespace {

std::string read(const std::filesystem::path& path) {
  // Binary mode and a whole-buffer copy keep every byte, so an extra line break at the end would
  // show.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

class StateSaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/sonvex-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(StateSaverTest, WritesTheStoreLayoutWithoutAFinalLineBreak) {
  // "cfg" does not exist yet; the save has to create it.
  const auto path = dir_ / "cfg" / "plugin-state.json";
  sonvex_plugin::PluginManager manager(dir_ / "plugins", path, plugin_state_saver());
  sonvex_plugin::PluginState state;
  state["a.b"] = {true, nlohmann::json::object()};
  ASSERT_TRUE(manager.save_state(state));
  EXPECT_EQ(read(path), "{\n  \"a.b\": {\n    \"enabled\": true,\n    \"config\": {}\n  }\n}");

  // The double 2.0 must keep its ".0" and the integer 1 must not gain one.
  state["a.b"].config = {{"gain", 2.0}, {"list", {1, 0.1}}};
  ASSERT_TRUE(manager.save_state(state));
  EXPECT_EQ(read(path),
            "{\n  \"a.b\": {\n    \"enabled\": true,\n    \"config\": {\n      \"gain\": 2.0,\n"
            "      \"list\": [\n        1,\n        0.1\n      ]\n    }\n  }\n}");
}

TEST_F(StateSaverTest, AFailedSaveCarriesTheSystemsText) {
  // A regular file where the path needs a directory makes the save fail, even for root.
  std::ofstream(dir_ / "file") << "x";
  sonvex_plugin::PluginManager manager(dir_ / "plugins", dir_ / "file" / "plugin-state.json",
                                       plugin_state_saver());
  auto saved = manager.save_state({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "plugin state I/O failed: Not a directory");
}

}  // namespace
}  // namespace sonvex_core::plugins
