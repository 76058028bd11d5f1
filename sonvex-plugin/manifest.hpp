#pragma once
// The plugin manifest `plugin.json`: the record read from it, with its sections, and
// the strict reader. Rules beyond the JSON's shape are in manifest_rules.hpp.
//
// Thread: plain values; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-plugin/json_reader.hpp"

namespace sonvex_plugin {

enum class PluginRuntime { Native, Wasm };
enum class PluginKind { Utility, Dsp, Ui, Bridge };

// "native", "wasm"; "utility", "dsp", "ui", "bridge".
[[nodiscard]] std::string_view to_string(PluginRuntime runtime);
[[nodiscard]] std::string_view to_string(PluginKind kind);

struct UiPanel {
  std::string id;
  std::string label;
  std::string entry;  // relative to the plugin folder
  bool sidebar = true;
  bool operator==(const UiPanel&) const = default;
};

struct UiDescriptor {
  std::string route;
  std::string label;
  std::optional<std::string> entry;
  std::vector<UiPanel> panels;
  bool operator==(const UiDescriptor&) const = default;
};

struct DspDescriptor {
  std::optional<std::string> insert_after;
  bool first = false;
  std::optional<std::uint64_t> frame_size;
  bool realtime_safe = false;
  bool allow_multiple_nodes = false;
  bool operator==(const DspDescriptor&) const = default;
};

struct ConfigOption {
  std::string value;
  std::optional<std::string> label;
  bool operator==(const ConfigOption&) const = default;
};

struct ConfigField {
  std::string key;
  std::string field_type = "string";
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<nlohmann::json> default_value;  // never JSON null
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> step;
  std::vector<ConfigOption> options;
  bool operator==(const ConfigField&) const = default;
};

struct ConfigSchema {
  std::vector<ConfigField> fields;
  bool operator==(const ConfigSchema&) const = default;
};

struct PluginDependency {
  std::string id;
  std::string version;  // a requirement; empty places no bound
  bool optional = false;
  bool operator==(const PluginDependency&) const = default;
};

// Fields in the manifest's key order. Texts are kept as written.
struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> author;
  std::optional<std::string> description;
  PluginRuntime runtime = PluginRuntime::Native;
  std::string entry;
  std::vector<std::string> platforms;
  std::uint32_t api_version = 2;
  std::vector<std::string> capabilities;
  PluginKind kind = PluginKind::Utility;
  std::optional<UiDescriptor> ui;
  std::optional<DspDescriptor> dsp;
  std::optional<nlohmann::json> config;  // never JSON null
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::vector<std::string> keywords;
  std::optional<std::string> min_host_version;
  std::optional<std::string> icon;
  std::vector<std::string> arches;
  std::unordered_map<std::string, std::string> name_i18n;
  std::unordered_map<std::string, std::string> description_i18n;
  std::vector<PluginDependency> dependencies;
  std::optional<ConfigSchema> config_schema;
  std::optional<std::string> download_url;
  std::optional<std::string> update_url;

  bool operator==(const PluginManifest&) const = default;

  // Reads the complete text of a manifest. The error's text() ends with the position.
  [[nodiscard]] static json::Read<PluginManifest> deserialize(std::string_view text);
};

}  // namespace sonvex_plugin
