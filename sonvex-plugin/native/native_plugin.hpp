#pragma once
// A plugin that is a shared library in its folder, run in the host process
// through the C interface of sonvex_plugin_abi.h. Loading opens and checks the
// library and runs its sonvex_plugin_init; releasing runs sonvex_plugin_deinit
// exactly once and unloads it.
//
// Thread: the instance's lock serialises the operations; the host table's
// callbacks may run on any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "sonvex-plugin/host_api.hpp"
#include "sonvex-plugin/include/sonvex_plugin_abi.h"
#include "sonvex-plugin/native/dynamic_library.hpp"
#include "sonvex-plugin/native/host_table.hpp"
#include "sonvex-plugin/plugin_instance.hpp"

namespace sonvex_plugin::native {

// 0: success; 1-4: Runtime "{export}: not implemented" and the like; 5:
// CapabilityNotGranted naming the export; anything else: Runtime "{export}:
// plugin returned {code}".
[[nodiscard]] std::expected<void, PluginError> check_result(svp_result_t code,
                                                            std::string_view export_name);

class NativePlugin final : public PluginInstance {
 public:
  // load_plugin, boxed as an instance of the native runtime.
  [[nodiscard]] static LoadResult load(PluginManifest manifest, const std::filesystem::path& dir,
                                       std::shared_ptr<HostApi> host);

  NativePlugin(const NativePlugin&) = delete;
  NativePlugin& operator=(const NativePlugin&) = delete;
  ~NativePlugin() override { release(); }

  [[nodiscard]] const PluginManifest& manifest() const override { return manifest_; }
  // The library's own initialisation ran while loading.
  std::expected<void, PluginError> init(HostApi&) override { return {}; }
  void deinit() override {}
  std::expected<bool, PluginError> process(ProcessFrame& frame) override;
  std::expected<void, PluginError> handle_event(const HostEvent& event) override;
  std::expected<void, PluginError> handle_message(std::string_view source, std::string_view topic,
                                                  std::span<const std::uint8_t> payload) override;

  // deinit, the table's context reference, unload, the own reference. Once.
  void release() noexcept;

 private:
  friend std::expected<std::unique_ptr<NativePlugin>, PluginError> load_plugin(
      PluginManifest manifest, const std::filesystem::path& dir, std::shared_ptr<HostApi> host);

  struct Exports {
    svp_plugin_process_fn process = nullptr;
    svp_plugin_process_node_fn process_node = nullptr;
    svp_plugin_handle_event_fn handle_event = nullptr;
    svp_plugin_handle_message_fn handle_message = nullptr;
    svp_plugin_init_fn init = nullptr;
    svp_plugin_deinit_fn deinit = nullptr;
  };

  NativePlugin(PluginManifest manifest, DynamicLibrary library, Exports exports,
               std::shared_ptr<NativeHostContext> context);

  PluginManifest manifest_;
  std::shared_ptr<NativeHostContext> context_;
  std::shared_ptr<NativeHostContext> table_context_;  // the reference the ctx slot carries
  // On the heap so its address stays put while the plugin may still hold it.
  std::unique_ptr<svp_host_api_t> table_;
  DynamicLibrary library_;
  Exports exports_;
  bool released_ = false;
};

// Opens the library that the manifest's entry names inside `dir`, checks it and
// runs its sonvex_plugin_init. On any failure nothing stays loaded.
[[nodiscard]] std::expected<std::unique_ptr<NativePlugin>, PluginError> load_plugin(
    PluginManifest manifest, const std::filesystem::path& dir, std::shared_ptr<HostApi> host);

}  // namespace sonvex_plugin::native
