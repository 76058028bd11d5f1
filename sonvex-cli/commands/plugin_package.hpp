#pragma once
// `plugin package`: a project folder as a ZIP archive that the program imports,
// plugin.json at its top level. Build output ("target" at any depth) and names
// beginning with "." stay out, and so does the archive itself when it is
// written inside the project.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "sonvex-cli/commands/console.hpp"

namespace sonvex_cli::commands {

// Entries are Deflate-compressed at the default level, dated 1980-01-01 00:00 and
// marked as regular files with mode 0644, so one project always packs alike.
// Without `out` the archive is "{id}.zip" in the working folder.
[[nodiscard]] std::expected<void, std::string> plugin_package(
    const std::filesystem::path& dir, const std::optional<std::filesystem::path>& out,
    const Console& console);

}  // namespace sonvex_cli::commands
