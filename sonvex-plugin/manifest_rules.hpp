#pragma once
// Loading a plugin folder's manifest and the rules a read manifest must pass, in
// order; the first failing rule is the answer. Also the plugin-id rule by itself and
// the path of the plugin's code file.
//
// Thread: any; nothing is shared. load_from_dir blocks while it reads the file.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "sonvex-plugin/manifest.hpp"
#include "sonvex-plugin/plugin_error.hpp"

namespace sonvex_plugin::manifest {

inline constexpr std::string_view kManifestFileName = "plugin.json";
inline constexpr std::uint32_t kHostApiVersion = 2;
inline constexpr std::size_t kMaxPluginIdLen = 128;
// Added to a native entry without an extension (the platform's library suffix).
inline constexpr std::string_view kNativeLibraryExtension = "so";

inline constexpr std::array<std::string_view, 16> kKnownCapabilities = {
    "dsp.node",       "config.read",     "config.write",    "event.emit",
    "message.send",   "audio.state",     "audio.play",      "device.list",
    "fs.read",        "fs.write",        "network.io",      "open.url",
    "clipboard.read", "clipboard.write", "control.observe", "control.intercept"};

// Reverse-DNS: at most 128 bytes, a dot, pieces of a-z, 0-9 and '-', none empty.
[[nodiscard]] bool is_valid_plugin_id(std::string_view id);

// The rules in order: id, name, version, entry, API version, configuration
// schema, dependencies, host version, capabilities, kind.
[[nodiscard]] std::expected<void, PluginError> validate(const PluginManifest& manifest);

// Reads the text (InvalidManifest with the reader's position on failure), then
// validates.
[[nodiscard]] std::expected<PluginManifest, PluginError> parse_and_validate(std::string_view text);

// Reads `{dir}/plugin.json` whole (InvalidManifest "{path}: {system message}" when it
// cannot be read or is not UTF-8), then parse_and_validate.
[[nodiscard]] std::expected<PluginManifest, PluginError> load_from_dir(
    const std::filesystem::path& dir);

// The plugin folder joined with the entry; a native entry whose file name has no
// extension gets ".so". The file system is not consulted.
[[nodiscard]] std::filesystem::path entry_artifact_name(const PluginManifest& manifest,
                                                        const std::filesystem::path& dir);

}  // namespace sonvex_plugin::manifest
