#pragma once
// `plugin create`: a new plugin project from one of the built-in templates
// (WebAssembly in Rust, WebAssembly text format, native library in Rust), with
// its build step: cargo for the Rust WebAssembly template when it is installed,
// the in-process assembler for the text format.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-cli/commands/console.hpp"
#include "sonvex-cli/plugin_command.hpp"

namespace sonvex_cli::commands {

[[nodiscard]] std::expected<void, std::string> plugin_create(const PluginCreate& create,
                                                             const Console& console);

// Writes the whole text to folder/name (created or truncated); "write {}: {}".
[[nodiscard]] std::expected<void, std::string> write_scaffold_file(
    const std::filesystem::path& folder, std::string_view name, std::string_view text);

// Each capability with surrounding white space removed, JSON-quoted.
[[nodiscard]] std::vector<std::string> quote_capabilities(const std::vector<std::string>& caps);

// The template's plugin.json for the create fields (inserted values JSON-escaped).
[[nodiscard]] std::string scaffold_manifest(const PluginCreate& create);

}  // namespace sonvex_cli::commands
