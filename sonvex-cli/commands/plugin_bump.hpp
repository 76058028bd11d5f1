#pragma once
// `plugin bump`: raises the version in a project's plugin.json by one patch
// step, or sets the version given. The file is rewritten as generic JSON (keys
// sorted, two-blank indentation), not validated as a manifest.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-cli/commands/console.hpp"

namespace sonvex_cli::commands {

[[nodiscard]] std::expected<void, std::string> plugin_bump(
    const std::filesystem::path& dir, const std::optional<std::string>& version,
    const Console& console);

// The old version split at every "."; a segment that is not an optional "+" and
// decimal digits (or does not fit 64 bits) reads as 0.
[[nodiscard]] std::vector<std::uint64_t> version_parts(std::string_view version);

// The next patch version of the parts; none when the patch number has no successor.
[[nodiscard]] std::optional<std::string> next_patch_version(std::string_view old_version);

}  // namespace sonvex_cli::commands
