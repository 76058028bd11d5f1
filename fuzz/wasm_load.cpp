// A WebAssembly plugin's entry file through the loader, as a plugin folder hands it
// over: parse, validate, meter, instantiate against the host imports (recorded, not
// carried out) and look up the exports. Every failure is an error value with a text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-plugin/host_api_fake.hpp"
#include "sonvex-plugin/manifest.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/wasm/wasm_plugin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sonvex_plugin::PluginManifest manifest;
  manifest.id = "fuzz.wasm";
  manifest.name = "fuzz";
  manifest.version = "1.0.0";
  manifest.runtime = sonvex_plugin::PluginRuntime::Wasm;
  manifest.entry = "plugin.wasm";
  manifest.api_version = sonvex_plugin::manifest::kHostApiVersion;
  auto host = std::make_shared<sonvex_plugin::testing::RecordingHostApi>();
  auto plugin = sonvex_plugin::wasm::instantiate(std::move(manifest), std::span(data, size), host);
  if (!plugin) SONVEX_FUZZ_CHECK(!plugin.error().text.empty());
  return 0;
}
