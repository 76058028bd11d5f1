#pragma once
// What a plugin may ask the host for (the audio state, the connected devices) and
// their compact JSON forms with keys in field order; and the rule that keeps a
// plugin's relative paths inside its own folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "sonvex-plugin/plugin_error.hpp"

namespace sonvex_plugin {

struct AudioState {
  bool streaming = false;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint32_t channels = 0;
  float input_level = 0.0f;      // not finite: written as null
  float processed_level = 0.0f;  // likewise
  double queued_ms = 0.0;        // likewise
  bool muted = false;
  bool operator==(const AudioState&) const = default;
};

struct ConnectedDevice {
  std::string mode;
  std::string label;
  bool audio_active = false;
  bool operator==(const ConnectedDevice&) const = default;
};

// {"streaming":…,"sampleRate":…,"channels":…,"inputLevel":…,"processedLevel":…,
//  "queuedMs":…,"muted":…}
void serialize(const AudioState& state, std::string& out);
// [{"mode":…,"label":…,"audioActive":…},…]
void serialize(std::span<const ConnectedDevice> devices, std::string& out);

// `dir` joined with the names of `relative`. Validation errors: "absolute path not
// allowed: {}" ("/…"), "path traversal not allowed: {}" (any ".." component). "."
// and empty components are skipped; the disk is not consulted.
[[nodiscard]] std::expected<std::filesystem::path, PluginError> resolve_plugin_path(
    const std::filesystem::path& dir, std::string_view relative);

}  // namespace sonvex_plugin
