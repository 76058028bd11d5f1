#pragma once
// Finds the folder of files that ship beside the program (the PipeWire configuration,
// model files), whether it runs installed, from a packaged folder or from the build
// tree. A pure file-system lookup: markers are only tested for existence.
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sonvex_audio::resources {

// Tested in this order inside each candidate.
inline constexpr std::string_view kMarkers[] = {
    "alsa/sonvex-pipewire.conf",
    "silvane6.onnx",
    "aec7_ep0185.onnx",
};

// The candidates, in order: base, base/resources, <exe dir>/resources,
// <exe dir>/../lib/sonvex/resources, <exe dir>/../share/sonvex, <exe dir>, then the
// build-tree folder. Absent inputs leave their candidates out.
[[nodiscard]] std::vector<std::filesystem::path> resource_candidates(
    const std::optional<std::filesystem::path>& base,
    const std::optional<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& build_tree);

// The first candidate holding at least one marker (file, folder or link), or none.
[[nodiscard]] std::optional<std::filesystem::path> first_resource_dir(
    std::span<const std::filesystem::path> candidates);

// The resources folder for this process; `base` is the folder the front end supplied.
[[nodiscard]] std::optional<std::filesystem::path> resource_dir(
    const std::optional<std::filesystem::path>& base);

// The running program's path, from /proc/self/exe.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();
// The source tree's resources folder, known when this file was compiled from an
// absolute path.
[[nodiscard]] std::optional<std::filesystem::path> build_tree_resources();

}  // namespace sonvex_audio::resources
