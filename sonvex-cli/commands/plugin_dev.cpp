/*
 * Keeps an installed plugin in step with its source folder: one build, validation and install,
 * then a loop that compares a fresh snapshot of the folder with the last one and repeats build and
 * install when they differ. A failed validation or install at the start ends the command, while
 * failures inside the loop are printed and wait for the next edit. The kind of build is determined
 * once at the start, whereas the entry is read from the manifest again for each build.
 */
#include "sonvex-cli/commands/plugin_dev.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <thread>

#include "sonvex-cli/commands/plugin_build.hpp"
#include "sonvex-cli/commands/plugin_files.hpp"
#include "sonvex-cli/commands/plugin_validate.hpp"
#include "sonvex-plugin/manifest_rules.hpp"

namespace sonvex_cli::commands {
namespace {
namespace fs = std::filesystem;

// Matched against the start of the path relative to the project, so "target/a" is left out and
// "sub/target/b" is watched. "plugin.zip" has no slash and therefore also covers "plugin.zipx".
constexpr std::array<std::string_view, 4> kUnwatched = {"target/", ".git/", "node_modules/",
                                                        "plugin.zip"};

// Drops the part below a millisecond: 5 s and 1,999,999 ns give 5001. A path that cannot be
// examined, such as a dangling link, and a time before 1970 both give 0.
std::int64_t modified_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// An unreadable or invalid manifest counts as nothing to build and is not reported here;
// plugin_dev goes on to validation in that case.
ProjectBuild build_of(const fs::path& dir) {
  auto text = read_text_file(dir / sonvex_plugin::manifest::kManifestFileName);
  if (!text) return ProjectBuild::None;
  auto manifest = sonvex_plugin::manifest::parse_and_validate(*text);
  return manifest ? project_build(dir, *manifest) : ProjectBuild::None;
}

std::string entry_of(const fs::path& dir) {
  auto text = read_text_file(dir / sonvex_plugin::manifest::kManifestFileName);
  auto manifest = sonvex_plugin::manifest::parse_and_validate(text ? *text : std::string());
  return manifest ? manifest->entry : std::string();
}

// The pieces end in "and " because they are inserted before "installed" in the watching message;
// the empty one leaves "each change is installed".
std::string_view build_words(ProjectBuild build) {
  switch (build) {
    case ProjectBuild::RustWasm:
    case ProjectBuild::RustNative:
      return "rebuilt with `cargo build --release` and ";
    case ProjectBuild::Wat:
      return "reassembled from main.wat and ";
    case ProjectBuild::None:
      break;
  }
  return "";
}

// False when the build failed (and said why).
bool build(const fs::path& dir, ProjectBuild kind, const Console& console) {
  // Nothing to build counts as success, so the loop goes on to install the files as they are.
  if (kind == ProjectBuild::None) return true;
  auto built = build_project(dir, kind, entry_of(dir));
  if (built) {
    write(console.out, *built);
    return true;
  }
  std::string text = built.error().text;
  if (!text.ends_with('\n')) text += '\n';
  write(console.out, fmt::format("build failed (fix and save again):\n{}", text));
  return false;
}

}  // namespace

std::uint64_t dev_interval_ms(double interval_s) {
  // The test for NaN has to come first: comparisons with NaN are false, so std::max would return
  // it unchanged.
  double seconds = std::isnan(interval_s) ? 0.3 : std::max(interval_s, 0.3);
  double ms = std::trunc(seconds * 1000.0);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // As a double the largest 64-bit value rounds up to 2^64, and converting a number that large is
  // undefined, hence ">=" before the cast.
  if (ms >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::uint64_t>(ms);
}

Snapshot snapshot_plugin_dir(const fs::path& dir) {
  Snapshot snapshot;
  for (const auto& file : collect_plugin_files(dir, kUnwatched)) {
    snapshot.emplace_back(path_text(file.relative), modified_ms(file.full));
  }
  // Folder listings come in no fixed order. Sorting makes two snapshots of an unchanged folder
  // equal element by element.
  std::stable_sort(snapshot.begin(), snapshot.end());
  return snapshot;
}

std::expected<void, std::string> plugin_dev(const fs::path& dir, double interval_s,
                                            const Console& console, const DevWait& wait) {
  const ProjectBuild kind = build_of(dir);
  (void)build(dir, kind, console);
  // The result of the first build is ignored on purpose: an artifact from an earlier build may
  // still be there, and validation decides whether the project can be used.
  if (auto valid = plugin_validate(dir, console); !valid) return valid;
  if (auto installed = plugin_install(dir, console); !installed) return installed;
  const std::uint64_t ms = dev_interval_ms(interval_s);
  write(
      console.out,
      fmt::format("watching {} every {}ms ... (edit files, changes auto-install; Ctrl+C to stop)\n"
                  "  each change is {}installed into the plugins folder; a running server "
                  "loads it at its next start\n",
                  dir.string(), ms, build_words(kind)));
  // The millisecond count is signed, so a saturated interval is capped first; cast directly, it
  // would turn negative.
  const auto interval =
      std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(
          ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  Snapshot previous = snapshot_plugin_dir(dir);
  for (;;) {
    if (wait) {
      if (!wait(interval)) return {};
    } else {
      std::this_thread::sleep_for(interval);
    }
    Snapshot now = snapshot_plugin_dir(dir);
    if (now == previous) continue;
    write(console.out, "-- change detected, reinstalling --\n");
    // After a failed build nothing is installed, so the installed plugin stays as it was.
    if (build(dir, kind, console)) {
      if (auto installed = plugin_install(dir, console); !installed) {
        write(console.out,
              fmt::format("install failed: {} (fix and save again)\n", installed.error()));
      }
    }
    // Taken after the build, so that what it wrote is no change of the author's.
    previous = snapshot_plugin_dir(dir);
  }
}

}  // namespace sonvex_cli::commands
