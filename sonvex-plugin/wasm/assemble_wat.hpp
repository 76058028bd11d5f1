#pragma once
// The WebAssembly text format assembled to a module's binary form, for the loader
// and for developer tools that turn a plugin's main.wat into main.wasm.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sonvex-plugin/wasm/wabt/engine.hpp"

namespace sonvex_plugin::wasm {

// The binary module, or the assembler's message ("main.wat:1:9: error: …").
[[nodiscard]] inline std::expected<std::vector<std::uint8_t>, std::string> assemble_wat(
    std::string_view text) {
  std::string error;
  auto bytes = engine::assemble_wat(text, &error);
  if (!bytes) return std::unexpected(std::move(error));
  return std::move(*bytes);
}

}  // namespace sonvex_plugin::wasm
