/*
 * Checks the polling interval, the snapshot's exclusions and the loop of plugin_dev without real
 * waiting. The loop takes a wait callback, and the main test uses it as a script: a call first
 * checks the output caused by the previous step, then performs the next edit, and finally answers
 * false so that the command returns.
 */
#include "sonvex-cli/commands/plugin_dev.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "sonvex-cli/testing/plugin_project.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::wasm_manifest;

// Zero, negative, small and NaN inputs land on the floor, 2.0004 s loses its fraction of a
// millisecond, and 1e30 saturates instead of overflowing.
TEST(DevInterval, HasAFloorOf300MsAndTruncates) {
  struct Case {
    double seconds;
    std::uint64_t want_ms;
  };
  const Case cases[] = {
      {0.0, 300},
      {-1.0, 300},
      {0.1, 300},
      {std::nan(""), 300},
      {1.5, 1500},
      {2.0004, 2000},
      {1e30, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(dev_interval_ms(c.seconds), c.want_ms) << c.seconds;
}

class Dev : public testing::PluginProject {
 protected:
  // Moves a file's modification time on, as a save does.
  void touch(const fs::path& relative) {
    if (!fs::exists(project_ / relative)) put(relative);
    // Counts the touches of one file, so the first sets its time 10 s ahead and the second 20 s.
    // Successive times differ clearly even on a file system with coarse time stamps.
    auto& stamp = stamps_[relative.string()];
    stamp += 1;
    fs::last_write_time(project_ / relative,
                        fs::file_time_type::clock::now() + std::chrono::seconds(stamp * 10));
  }
  std::map<std::string, int> stamps_;
};

TEST_F(Dev, SnapshotLeavesOutTheTopLevelBuildFolders) {
  // "plugin.zipx" goes because the exclusion is a prefix, "z/.hidden" because of its leading dot,
  // while "sub/target/b" stays because only a target folder at the top is excluded.
  for (const char* name : {"main.wasm", "target/a", "node_modules/m/x", "plugin.zip", "plugin.zipx",
                           "sub/target/b", ".git/HEAD", "z/.hidden"}) {
    put(name);
  }
  std::vector<std::string> watched;
  for (const auto& [path, ms] : snapshot_plugin_dir(project_)) {
    watched.push_back(path);
    // A time of 0 would mean that the file could not be examined.
    EXPECT_GT(ms, 0) << path;
  }
  EXPECT_EQ(watched, (std::vector<std::string>{"main.wasm", "sub/target/b"}));
}

// Each wait of the loop runs one step of the script: what the author does
// between two polls. The output after each step shows what the loop made of it.
TEST_F(Dev, ReinstallsOnChangesOnlyAndGoesOnAfterAFailure) {
  put("plugin.json", wasm_manifest());
  put("main.wasm", testing::kLeastModule);
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* want;  // printed after the step's poll
  };
  const std::string installed = (plugins_dir() / "dev.test.hello").string();
  // Compared as a prefix, so the rest of the install message is free. The steps below keep
  // pointers into this string, which must outlive them and stay unchanged.
  const std::string ok =
      "-- change detected, reinstalling --\ninstalled dev.test.hello v1.0.0 -> " + installed;
  std::vector<Step> steps{
      {"nothing", [] {}, ""},
      {"under target", [&] { touch("target/out.bin"); }, ""},
      {"node_modules and plugin.zip",
       [&] {
         touch("node_modules/x");
         touch("plugin.zip");
       },
       ""},
      {"a new file", [&] { touch("sub/target/y"); }, ok.c_str()},
      {"manifest broken",
       [&] {
         // Writing alone might leave the same millisecond on the file; the touch makes sure that
         // the poll sees a change.
         put("plugin.json", "{");
         touch("plugin.json");
       },
       "-- change detected, reinstalling --\ninstall failed: invalid plugin.json: {}"},
      {"no change, no retry", [] {}, ""},
      {"manifest fixed",
       [&] {
         put("plugin.json", wasm_manifest());
         touch("plugin.json");
       },
       ok.c_str()},
  };
  testing::CapturedConsole io;
  std::size_t step = 0;
  std::size_t seen = 0;
  std::vector<std::chrono::milliseconds> waits;
  // Looks one step back, because the loop polls after the wait returns: what a step caused is
  // printed by the time of the next call.
  auto check_previous = [&] {
    if (step == 0) return;
    const std::string out = io.out.text().substr(seen);
    seen += out.size();
    SCOPED_TRACE(steps[step - 1].name);
    std::string want = steps[step - 1].want;
    // "{}" marks where the parser's own text begins. Only the part before it and the closing hint
    // are fixed.
    if (auto at = want.find("{}"); at != std::string::npos) {
      want.erase(at);
      EXPECT_TRUE(out.starts_with(want)) << out;
      EXPECT_TRUE(out.ends_with(" (fix and save again)\n")) << out;
    } else if (want.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(out.starts_with(want)) << out;
    }
  };
  auto wait = [&](std::chrono::milliseconds interval) {
    waits.push_back(interval);
    // Skips what the start printed, so the first step is judged by its own output alone.
    if (step == 0) seen = io.out.text().size();
    check_previous();
    // Reached once more after the last step, so that this step's output is checked too before the
    // loop is told to end.
    if (step == steps.size()) return false;
    steps[step++].act();
    return true;
  };
  ASSERT_TRUE(plugin_dev(project_, 0.1, io.console(), wait));
  EXPECT_NE(io.out.text().find("watching " + project_.string() +
                               " every 300ms ... (edit files, changes auto-install; Ctrl+C to "
                               "stop)\n"),
            std::string::npos);
  // The requested 0.1 s is below the floor, so the callback must receive 300 ms.
  EXPECT_EQ(waits.front(), 300ms);
}

// The project has a manifest but no main.wasm, so validation fails and the command returns before
// it announces watching or waits once.
TEST_F(Dev, AProjectThatFailsValidationEndsAtOnce) {
  put("plugin.json", wasm_manifest());
  testing::CapturedConsole io;
  bool waited = false;
  auto got = plugin_dev(project_, 1.5, io.console(), [&](auto) { return waited = true; });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("entry artifact missing: ")) << got.error();
  EXPECT_FALSE(waited);
  EXPECT_EQ(io.out.text().find("watching"), std::string::npos);
}

}  // namespace
}  // namespace sonvex_cli::commands
