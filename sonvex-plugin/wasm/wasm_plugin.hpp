#pragma once
// A plugin that is a WebAssembly module (binary or text) in its folder, run by an
// interpreter under a budget of 100000 fuel units per operation (one unit per guest
// instruction, engine/fuel.hpp). The module exports `memory`, `alloc` (i32) -> i32
// and `dealloc` (i32, i32); `init`, `deinit`, `process`, `handle_event` and
// `handle_message` are optional, and one exported with another type fails the load.
// Imports come from the module "sonvex" alone.
//
// Thread: the instance's lock serialises the operations (one store, one
// interpreter thread per plugin).
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sonvex-plugin/host_api.hpp"
#include "sonvex-plugin/plugin_instance.hpp"
#include "sonvex-plugin/wasm/host_imports.hpp"
#include "sonvex-plugin/wasm/wabt/engine.hpp"

namespace sonvex_plugin::wasm {

inline constexpr std::int64_t kFuelPerCall = 100000;

class WasmPlugin;
using WasmResult = std::expected<std::unique_ptr<WasmPlugin>, PluginError>;

// Everything from the version check to the export look-ups. `options` only
// differ from the defaults to measure what metering costs.
[[nodiscard]] WasmResult instantiate(PluginManifest manifest, std::span<const std::uint8_t> bytes,
                                     std::shared_ptr<HostApi> host,
                                     const engine::LoadOptions& options = {});

class WasmPlugin final : public PluginInstance {
 public:
  // from_entry, boxed as an instance of the wasm runtime.
  [[nodiscard]] static LoadResult load(PluginManifest manifest, const std::filesystem::path& dir,
                                       std::shared_ptr<HostApi> host);
  // Reads the entry (which must stay inside `dir`) and instantiates it.
  [[nodiscard]] static WasmResult from_entry(PluginManifest manifest,
                                             const std::filesystem::path& dir,
                                             std::shared_ptr<HostApi> host);

  [[nodiscard]] const PluginManifest& manifest() const override { return manifest_; }
  // The host came with the load; the argument is not used.
  std::expected<void, PluginError> init(HostApi& host) override;
  void deinit() override;
  std::expected<bool, PluginError> process(ProcessFrame& frame) override;
  std::expected<void, PluginError> handle_event(const HostEvent& event) override;
  std::expected<void, PluginError> handle_message(std::string_view source, std::string_view topic,
                                                  std::span<const std::uint8_t> payload) override;

  // Units left of the last operation's budget (negative after exhaustion).
  [[nodiscard]] std::int64_t fuel_left() const { return instance_->fuel(); }
  // Units the last operation used of its budget (the whole budget when it ran out).
  [[nodiscard]] std::int64_t fuel_used() const {
    return std::clamp<std::int64_t>(kFuelPerCall - fuel_left(), 0, kFuelPerCall);
  }
  [[nodiscard]] std::size_t store_objects() const { return instance_->object_count(); }
  // The block `process` reuses (guest address, capacity in bytes), once taken.
  [[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> frame_buffer() const {
    if (!frame_) return std::nullopt;
    return std::pair{frame_->address, frame_->capacity};
  }
  // The guest's memory as it is now, for tests and tools to look into.
  [[nodiscard]] std::span<const std::uint8_t> guest_memory() const {
    const auto m = instance_->memory();
    return {m.data, m.size};
  }

 private:
  friend WasmResult instantiate(PluginManifest, std::span<const std::uint8_t>,
                                std::shared_ptr<HostApi>, const engine::LoadOptions&);

  struct Exports {
    std::uint32_t alloc = 0;
    std::uint32_t dealloc = 0;
    std::optional<std::uint32_t> init, deinit, process, handle_event, handle_message;
  };
  struct FrameBuffer {
    std::int32_t address = 0;
    std::int32_t capacity = 0;
  };

  WasmPlugin(PluginManifest manifest, std::shared_ptr<WasmHostCtx> ctx,
             std::unique_ptr<engine::Instance> instance, Exports exports);

  void grant_fuel() { instance_->set_fuel(kFuelPerCall); }
  // Calls an export with args_; false with `error` on a trap or exhaustion.
  bool call(std::uint32_t func, std::string* error);
  std::expected<std::int32_t, std::string> alloc(std::int32_t size);
  std::expected<void, std::string> dealloc(std::int32_t address, std::int32_t size);
  // The status result of the last call, 0 when there is none.
  [[nodiscard]] std::int32_t status() const { return results_.empty() ? 0 : results_[0].i32; }
  // Whether [address, address + size) lies inside guest memory now.
  [[nodiscard]] bool inside(std::int32_t address, std::size_t size) const;

  PluginManifest manifest_;
  std::shared_ptr<WasmHostCtx> ctx_;
  std::unique_ptr<engine::Instance> instance_;
  Exports exports_;
  std::optional<FrameBuffer> frame_;
  // Reused by every call.
  std::vector<engine::Value> args_;
  std::vector<engine::Value> results_;
  std::string text_;
};

}  // namespace sonvex_plugin::wasm
