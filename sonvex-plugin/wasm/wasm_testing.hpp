#pragma once
// What the WebAssembly runtime's tests share: a manifest, a guest allocator in
// text form that keeps a trace of its calls in guest memory, and loading from text.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-plugin/host_api_fake.hpp"
#include "sonvex-plugin/wasm/wasm_plugin.hpp"

namespace sonvex_plugin::wasm::testing {

inline PluginManifest wasm_manifest(std::vector<std::string> capabilities = {}) {
  PluginManifest m;
  m.id = "dev.test.wasm";
  m.name = "Test";
  m.version = "1.0.0";
  m.runtime = PluginRuntime::Wasm;
  m.entry = "main.wat";
  m.capabilities = std::move(capabilities);
  return m;
}

// One page of memory and a bump allocator from 1024 on. The trace: the last alloc
// size at 0, the alloc count at 4, the last dealloc address and size at 8 and 12.
inline constexpr std::string_view kAllocator = R"(
  (memory (export "memory") 1)
  (global $next (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (local.get $n)))
    (i32.store (i32.const 0) (local.get $n))
    (i32.store (i32.const 4) (i32.add (i32.load (i32.const 4)) (i32.const 1)))
    (local.get $p))
  (func (export "dealloc") (param i32 i32)
    (i32.store (i32.const 8) (local.get 0))
    (i32.store (i32.const 12) (local.get 1)))
)";

// process: multiplies every sample by `factor` in a plain loop and returns 0.
inline std::string scaling_process(std::string_view factor) {
  return R"(
  (func (export "process") (param $p i32) (param $n i32) (param $ch i32) (param $q f64)
    (result i32)
    (local $end i32)
    (local.set $end (i32.add (local.get $p) (i32.shl (local.get $n) (i32.const 2))))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $p) (local.get $end)))
        (f32.store (local.get $p) (f32.mul (f32.load (local.get $p)) (f32.const )" +
         std::string(factor) + R"()))
        (local.set $p (i32.add (local.get $p) (i32.const 4)))
        (br $next)))
    (i32.const 0))
)";
}

// A module of `imports`, the allocator and `body`.
inline std::string module_text(std::string_view body, std::string_view imports = "") {
  return "(module " + std::string(imports) + std::string(kAllocator) + std::string(body) + ")";
}

inline WasmResult load_text(const std::string& text, std::shared_ptr<HostApi> host,
                            std::vector<std::string> capabilities = {}) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return instantiate(wasm_manifest(std::move(capabilities)), {bytes, text.size()}, std::move(host));
}

inline std::uint32_t u32_at(const WasmPlugin& plugin, std::size_t address) {
  std::uint32_t v = 0;
  std::memcpy(&v, plugin.guest_memory().data() + address, sizeof v);
  return v;
}

inline std::string text_at(const WasmPlugin& plugin, std::size_t address) {
  const auto memory = plugin.guest_memory();
  return std::string(reinterpret_cast<const char*>(memory.data() + address));
}

}  // namespace sonvex_plugin::wasm::testing
