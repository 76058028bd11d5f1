#pragma once
// Plugin archives: finding and reading the manifest inside, previewing it, and
// unpacking the archive into the plugins folder under the manifest's id.
//
// The manifest entry is the first, in directory order, named "plugin.json" or
// ending in "/plugin.json" (letter case counts; only "/" separates here); the part
// of its name before the last "/" is the prefix, which unpacking strips from the
// entries under it. Unsafe entry names (entry_path.hpp) are skipped with a warning.
// Entries stream to their files. Before anything is written, the sizes the archive
// declares and their compression ratios are checked against the bounds; while
// unpacking, the bytes actually written are checked again (per entry against its
// declared size, and in all), since an archive's own size fields may lie.
//
// Thread: any; blocking file work. Unpacking holds the id's install lock.
// Log target: sonvex_core::plugins::install.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "sonvex-core/plugins/install/plugin_preview.hpp"
#include "sonvex-plugin/manifest.hpp"

namespace sonvex_core::plugins::install {

struct ArchiveLimits {
  std::uint64_t max_entries = 65535;
  std::uint64_t max_total_bytes = 1ull << 30;     // declared, and written in all while unpacking
  std::uint64_t max_manifest_bytes = 1ull << 20;  // plugin.json, read into memory
  // An entry above ratio_floor bytes may expand at most this many times its stored
  // size (deflate reaches about 1000 only on filler; real files stay far below).
  std::uint64_t max_ratio = 200;
  std::uint64_t ratio_floor = 1ull << 20;
};

struct ZipManifest {
  sonvex_plugin::PluginManifest manifest;
  std::string prefix;  // empty when plugin.json lies at the top
};

// "open zip: {}", "read zip: {}", "zip contains no plugin.json", "read manifest: {}"
// (also "read manifest: plugin.json is larger than {} bytes"), "invalid plugin: {}".
[[nodiscard]] std::expected<ZipManifest, std::string> read_zip_manifest(
    const std::filesystem::path& archive, const ArchiveLimits& limits = {});

// read_zip_manifest's failures; writes nothing.
[[nodiscard]] std::expected<PluginPreview, std::string> preview_zip(
    const std::filesystem::path& archive, const ArchiveLimits& limits = {});

// Unpacks into plugins_dir/{id} and answers the id. "plugin {} already installed"
// when anything exists there (left untouched); "create dir: {}"; then, with the
// target folder removed again: "open zip: {}", "read zip: {}", "zip entry: {}",
// "mkdir: {}", "create file: {}", "extract: {}", "extract: archive holds more than
// {} entries", "extract: archive declares {} bytes, more than {}", "extract: entry {}
// expands {} times, more than {}", "extract: entry {} is larger than it declares",
// "extract: archive expands beyond {} bytes".
[[nodiscard]] std::expected<std::string, std::string> extract_zip(
    const std::filesystem::path& archive, const std::filesystem::path& plugins_dir,
    const ArchiveLimits& limits = {});

// extract_zip's failure with its kind, for callers that treat "already installed"
// apart.
struct ExtractFailure {
  bool already_installed = false;
  std::string text;
};
[[nodiscard]] std::expected<std::string, ExtractFailure> extract_zip_or_existing(
    const std::filesystem::path& archive, const std::filesystem::path& plugins_dir,
    const ArchiveLimits& limits = {});

}  // namespace sonvex_core::plugins::install
