/*
 * Picks the runtime loader from the manifest and passes the manifest, folder and host on to it. A
 * runtime other than Wasm goes to the native loader.
 */
#include "sonvex-plugin/plugin_loader.hpp"

#include <utility>

#include "sonvex-plugin/native/native_plugin.hpp"
#include "sonvex-plugin/wasm/wasm_plugin.hpp"

namespace sonvex_plugin {

LoadResult load_plugin_instance(PluginManifest manifest, const std::filesystem::path& dir,
                                std::shared_ptr<HostApi> host) {
  if (manifest.runtime == PluginRuntime::Wasm) {
    return wasm::WasmPlugin::load(std::move(manifest), dir, std::move(host));
  }
  return native::NativePlugin::load(std::move(manifest), dir, std::move(host));
}

}  // namespace sonvex_plugin
