#pragma once
// Shared by the assembler and the loader: wabt's messages as one text, and a
// module written back to its binary form.
#include <wabt/error.h>
#include <wabt/ir.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonvex_plugin::wasm::engine {

// wabt's messages, one per line, without the trailing newline.
std::string error_text(const wabt::Errors& errors, wabt::Location::Type type);

std::optional<std::vector<std::uint8_t>> write_binary(const wabt::Module& module,
                                                      std::string* error);

}  // namespace sonvex_plugin::wasm::engine
