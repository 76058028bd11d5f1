#pragma once
// Finding a helper program (adb, xdg-open) the way a shell would, minus the
// risky parts: the working directory never counts.
//
// Thread: any.
#include <filesystem>
#include <optional>
#include <string_view>

namespace sonvex_core::platform {

// The first folder of the PATH-style list that holds a regular executable
// file of that name. Empty and relative entries are skipped (both would mean
// the working directory); a name with a "/" in it is never looked up.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name,
                                                                std::string_view search_path);
// The same with the PATH of the environment; nothing when PATH is unset.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);

// A regular file that this process may execute (what find_program accepts).
[[nodiscard]] bool is_executable_file(const std::filesystem::path& path);

}  // namespace sonvex_core::platform
