#pragma once
// The build step of a plugin project, run once by `plugin create` and on every
// change by `plugin dev`: cargo for the Rust projects (the WebAssembly module
// copied to main.wasm, the native library to the entry's name plus .so, without
// the lib prefix), the in-process assembler for main.wat. A failing tool's last
// lines are kept, with the package that brings a missing tool chain.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "sonvex-plugin/manifest.hpp"

namespace sonvex_cli::commands {

enum class ProjectBuild { None, RustWasm, Wat, RustNative };

// What builds the project in `dir`: Cargo.toml makes it a Rust project of the
// manifest's runtime; main.wat beside a wasm entry the text format.
[[nodiscard]] ProjectBuild project_build(const std::filesystem::path& dir,
                                         const sonvex_plugin::PluginManifest& manifest);

struct BuildFailure {
  // Whether the project could not be built at all here (no tool chain) or the
  // tool itself failed.
  bool toolchain_missing = false;
  std::string text;  // lines, each indented by two blanks and ending in a line break
};

// Builds and copies the artifact to the manifest's `entry` (plus ".so" for a
// native entry without extension); the line that says what was compiled
// ("  compiled src/lib.rs -> main.wasm (N bytes)\n"), or what failed. None
// builds nothing and says nothing.
[[nodiscard]] std::expected<std::string, BuildFailure> build_project(
    const std::filesystem::path& dir, ProjectBuild kind, const std::string& entry);

// The text a failing tool ended with: at most `lines` of its last non-empty lines.
[[nodiscard]] std::string last_lines(std::string_view output, std::size_t lines);

}  // namespace sonvex_cli::commands
