#include "app/shell/autostart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace sonvex::shell {
namespace {

TEST(Autostart, ExecQuotesTheProgramAndPassesMinimized) {
  auto entry = autostart_entry("/opt/So \"vex\"/$bin/100%/sonvex");
  EXPECT_NE(entry.find("Exec=\"/opt/So \\\"vex\\\"/\\$bin/100%%/sonvex\" --minimized\n"),
            std::string::npos)
      << entry;
}

TEST(Autostart, EnabledMeansPresentAndNotHidden) {
  auto dir =
      std::filesystem::temp_directory_path() / ("sonvex-autostart-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(autostart_enabled(dir));
  ASSERT_TRUE(enable_autostart(dir, "/usr/bin/sonvex"));
  EXPECT_TRUE(autostart_enabled(dir));
  std::ofstream(dir / kAutostartFile, std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(autostart_enabled(dir));
  ASSERT_TRUE(disable_autostart(dir));
  EXPECT_FALSE(std::filesystem::exists(dir / kAutostartFile));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sonvex::shell
