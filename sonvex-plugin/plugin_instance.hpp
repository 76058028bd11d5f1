#pragma once
// A loaded plugin behind one interface, whichever runtime runs it, and what the
// loaders return. Once the plugin manager stores an instance it is shared and sits
// behind a lock of its own (SharedInstance); every caller of an operation but
// manifest() holds that lock for the whole call. Releasing the instance frees what
// its runtime holds.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sonvex-plugin/host_api.hpp"
#include "sonvex-plugin/host_event.hpp"
#include "sonvex-plugin/manifest.hpp"
#include "sonvex-plugin/plugin_error.hpp"
#include "sonvex-plugin/poisonable.hpp"

namespace sonvex_plugin {

// One audio block for one processing node.
struct ProcessFrame {
  std::optional<std::uint32_t> node_index;  // occurrence of "Plugin:{id}"; none under "Plugins"
  std::vector<float>& samples;              // interleaved, processed in place
  std::uint32_t channels = 1;
  double queued_ms = 0.0;
  std::uint32_t sample_rate = 48000;  // not passed on to plugins
};

class PluginInstance {
 public:
  virtual ~PluginInstance() = default;

  [[nodiscard]] virtual const PluginManifest& manifest() const = 0;
  virtual std::expected<void, PluginError> init(HostApi& host) = 0;
  virtual void deinit() = 0;
  // True: bypass (the node runner leaves non-finite samples alone).
  virtual std::expected<bool, PluginError> process(ProcessFrame& frame) = 0;
  virtual std::expected<void, PluginError> handle_event(const HostEvent& event) = 0;
  virtual std::expected<void, PluginError> handle_message(
      std::string_view source, std::string_view topic, std::span<const std::uint8_t> payload) = 0;
};

struct LoadedPlugin {
  PluginRuntime runtime = PluginRuntime::Native;
  std::unique_ptr<PluginInstance> instance;
};
using LoadResult = std::expected<LoadedPlugin, PluginError>;

using LockedInstance = Poisonable<std::unique_ptr<PluginInstance>>;
using SharedInstance = std::shared_ptr<LockedInstance>;

}  // namespace sonvex_plugin
