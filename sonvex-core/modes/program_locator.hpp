#pragma once
// Finding the console programs that the desktop program hands over to: beside its
// own executable first, so an installation uses its own copies, then on PATH.
//
// Thread: any.
#include <filesystem>
#include <optional>
#include <string_view>

namespace sonvex_core::modes {

// dir/name when that is a regular executable file (links followed). The name
// matches byte for byte.
[[nodiscard]] std::optional<std::filesystem::path> find_in_dir(const std::filesystem::path& dir,
                                                               std::string_view name);

// The first absolute PATH folder holding it, as find_in_dir; none without PATH.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The executable's folder, then that folder's parent, then PATH. `executable` is the
// running program's path; none skips the first two looks.
[[nodiscard]] std::optional<std::filesystem::path> locate_program(
    std::string_view name, const std::optional<std::filesystem::path>& executable);
// The same from this process's own executable (/proc/self/exe).
[[nodiscard]] std::optional<std::filesystem::path> locate_program(std::string_view name);

}  // namespace sonvex_core::modes
