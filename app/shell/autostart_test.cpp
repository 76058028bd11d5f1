/*
 * Checks the written entry by parsing it back with GLib into the arguments a launcher would run,
 * and the enabled state by working on a real directory under the temporary path.
 */
#include "app/shell/autostart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <glib.h>

#include <fstream>
#include <string>
#include <vector>

namespace sonvex::shell {
namespace {

// Read back as a desktop launcher does: the key file's string escapes, the field
// codes, then the shell-style quoting of the arguments.
std::vector<std::string> launched_argv(const std::string& entry) {
  // Stays empty when the file, the key or the quoting cannot be parsed, so the comparison in the
  // test then fails.
  std::vector<std::string> out;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
      std::string command;
      for (const char* c = exec; *c; ++c) {
        command += *c;
        // Skips the second half of a doubled percent sign: "100%%" in the file gives "100%" again.
        if (c[0] == '%' && c[1] == '%') ++c;
      }
      g_free(exec);
      gchar** argv = nullptr;
      if (g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
        g_strfreev(argv);
      }
    }
  }
  g_key_file_free(file);
  return out;
}

// The paths mix characters that need the quoting pass, the string escapes, the percent doubling or
// several of these at once.
TEST(Autostart, ExecStartsTheProgramWhereverItLivesAndPassesMinimized) {
  for (const std::string path :
       {"/usr/bin/sonvex", "/opt/So \"vex\"/$bin/100%/sonvex", "/home/a\\b/`x`/sonvex",
        "/tmp/line\nbreak/so vex", "/tmp/\\\\\"$"}) {
    auto entry = autostart_entry(path);
    EXPECT_EQ(launched_argv(entry), (std::vector<std::string>{path, "--minimized"})) << entry;
  }
}

TEST(Autostart, EnabledMeansPresentAndNotHidden) {
  // The process id keeps test runs going on at the same time apart.
  auto dir =
      std::filesystem::temp_directory_path() / ("sonvex-autostart-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(autostart_enabled(dir));
  ASSERT_TRUE(enable_autostart(dir, "/usr/bin/sonvex"));
  EXPECT_TRUE(autostart_enabled(dir));
  // Appended after the entry's own lines, so the file exists and still counts as disabled.
  std::ofstream(dir / kAutostartFile, std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(autostart_enabled(dir));
  ASSERT_TRUE(disable_autostart(dir));
  EXPECT_FALSE(std::filesystem::exists(dir / kAutostartFile));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sonvex::shell
