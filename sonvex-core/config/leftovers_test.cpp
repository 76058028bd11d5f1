/*
 * Checks that remove_leftover_temp_files deletes only what ended processes left behind. Each test
 * makes entries named after two process ids, one of a child that has already exited and one of the
 * test itself, runs the sweep on a scoped folder, then checks the returned count and what still
 * exists. The first test covers files, the second whole folders.
 */
#include "sonvex-core/config/leftovers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::config {
namespace {

// The child exits at once and the parent waits for it, so the id no longer belongs to a process,
// not even a zombie. A failed fork returns -1, which the callers catch with ASSERT_GT.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(LeftoverTempFiles, OnlyThoseOfEndedProcessesGo) {
  testing::ScopedConfigDir dir;
  std::filesystem::create_directories(dir.dir());
  const pid_t dead = ended_process();
  ASSERT_GT(dead, 0);
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // Only the first two rows have both the ".json.<pid>.tmp" ending and a dead id, hence the count
  // of 2 below.
  const Case cases[] = {
      {"settings.json." + d + ".tmp", true},
      {"plugin-state.json." + d + ".tmp", true},
      {"server.json." + live + ".tmp", false},  // maybe a save in progress
      {"notes." + d + ".tmp", false},           // not one of ours
      {"settings.json.x" + d + ".tmp", false},
      {"settings.json." + d, false},
      {"settings.json", false},
  };
  for (const auto& c : cases) std::ofstream(dir.dir() / c.name) << "{";
  EXPECT_EQ(remove_leftover_temp_files(dir.dir()), 2u);
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir.dir() / c.name), !c.removed) << c.name;
  }
  EXPECT_EQ(remove_leftover_temp_files(dir.dir() / "absent"), 0u);
}

// A plugin install killed while copying leaves its folder beside the plugins.
TEST(LeftoverTempFiles, InstallFoldersOfEndedProcessesGo) {
  testing::ScopedConfigDir dir;
  const pid_t dead = ended_process();
  ASSERT_GT(dead, 0);
  const auto ended = dir.dir() / install_staging_name("dev.test.hello", dead);
  const auto running = dir.dir() / install_staging_name("dev.test.hello", ::getpid());
  const auto plugins = dir.dir() / "plugins";
  for (const auto& folder : {ended, running, plugins}) {
    // Content one level down makes the sweep remove a whole tree, not just an empty folder.
    std::filesystem::create_directories(folder / "ui");
    std::ofstream(folder / "ui" / "panel.html") << "<p>";
  }
  EXPECT_EQ(remove_leftover_temp_files(dir.dir()), 1u);
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(plugins / "ui" / "panel.html"));
}

}  // namespace
}  // namespace sonvex_core::config
