/*
 * Checks that asking for the settings path names the file inside a scoped configuration directory
 * without bringing that directory into being.
 */
#include "sonvex-core/settings/settings_path.hpp"

#include <gtest/gtest.h>

#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::settings {
namespace {

TEST(SettingsPath, NamesTheFileInTheConfigurationDirectoryWithoutCreatingIt) {
  testing::ScopedConfigDir dir;
  EXPECT_EQ(settings_path(), dir.dir() / "settings.json");
  EXPECT_FALSE(std::filesystem::exists(dir.dir()));
}

}  // namespace
}  // namespace sonvex_core::settings
