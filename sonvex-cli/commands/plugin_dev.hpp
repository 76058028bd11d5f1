#pragma once
// `plugin dev`: builds (plugin_build.hpp), validates and installs a project, then
// polls its folder and builds and installs again whenever a file is added, removed
// or changes its modification time. A failed build or reinstallation is reported
// and waits for the next change. What it installs reaches a running server only
// at that server's next start, which it says.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sonvex-cli/commands/console.hpp"

namespace sonvex_cli::commands {

// The polling interval: at least 0.3 s (also for a value that is not a number),
// in whole milliseconds, saturating.
[[nodiscard]] std::uint64_t dev_interval_ms(double interval_s);

// (relative path with "/" separators, modification time in ms since 1970 or 0),
// sorted. "target/", ".git/", "node_modules/" and "plugin.zip" at the top are
// not watched.
using Snapshot = std::vector<std::pair<std::string, std::int64_t>>;
[[nodiscard]] Snapshot snapshot_plugin_dir(const std::filesystem::path& dir);

// Waits one interval; false ends the loop (the command itself never asks to).
using DevWait = std::function<bool(std::chrono::milliseconds)>;

// Runs until the process ends, or until `wait` answers false (then succeeds).
[[nodiscard]] std::expected<void, std::string> plugin_dev(const std::filesystem::path& dir,
                                                          double interval_s, const Console& console,
                                                          const DevWait& wait = {});

}  // namespace sonvex_cli::commands
