#pragma once
// Loads a plugin with the runtime its manifest names: "wasm" through the
// WebAssembly loader, "native" through the native one.
#include <filesystem>
#include <memory>

#include "sonvex-plugin/host_api.hpp"
#include "sonvex-plugin/manifest.hpp"
#include "sonvex-plugin/plugin_instance.hpp"

namespace sonvex_plugin {

[[nodiscard]] LoadResult load_plugin_instance(PluginManifest manifest,
                                              const std::filesystem::path& dir,
                                              std::shared_ptr<HostApi> host);

}  // namespace sonvex_plugin
