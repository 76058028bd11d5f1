#pragma once
// What the front end shows of a plugin before installing it, built from a manifest.
//
// Thread: plain values; any thread.
#include <optional>
#include <string>
#include <vector>

#include "sonvex-plugin/manifest.hpp"

namespace sonvex_core::plugins::install {

// Members in their JSON order.
struct PluginPreview {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::string runtime;  // "native", "wasm"
  std::string kind;     // "utility", "dsp", "ui", "bridge"
  std::vector<std::string> capabilities;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  bool operator==(const PluginPreview&) const = default;
};

[[nodiscard]] PluginPreview make_preview(const sonvex_plugin::PluginManifest& manifest);

// Compact JSON in member order; an absent optional member is left out.
[[nodiscard]] std::string to_json(const PluginPreview& preview);

}  // namespace sonvex_core::plugins::install
