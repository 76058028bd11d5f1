#pragma once
// One row of the plugin list the front end shows: the manifest's fields it needs,
// the saved and run states, and the failure of the list's own retry.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sonvex-plugin/manifest.hpp"

namespace sonvex_core::plugins {

// Fields in the order of the record's JSON keys.
struct PluginInfo {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::string runtime;  // "native", "wasm"
  std::string kind;     // "utility", "dsp", "ui", "bridge"
  std::vector<std::string> platforms;
  std::vector<std::string> capabilities;
  std::optional<sonvex_plugin::UiDescriptor> ui;
  std::optional<sonvex_plugin::DspDescriptor> dsp;
  bool enabled = false;
  bool loaded = false;
  bool dsp_node = false;  // a processing node with the plugin's id is registered
  std::optional<std::string> error;
  std::map<std::string, std::string> name_i18n;
  std::map<std::string, std::string> description_i18n;
  std::vector<sonvex_plugin::PluginDependency> dependencies;
  std::optional<sonvex_plugin::ConfigSchema> config_schema;
  bool operator==(const PluginInfo&) const = default;
};

// The record's fields taken from a manifest; the states are left false.
[[nodiscard]] PluginInfo plugin_info(const sonvex_plugin::PluginManifest& manifest);

// Compact JSON, keys in field order (camelCase as in the manifest), absent optional
// texts and sections as null.
[[nodiscard]] std::string to_json(const PluginInfo& info);
[[nodiscard]] std::string to_json(const std::vector<PluginInfo>& infos);

}  // namespace sonvex_core::plugins
