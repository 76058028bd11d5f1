#pragma once
// The first look at a module, before wabt builds anything from it: its size, its
// counts and its nesting against `ModuleLimits`. wabt's parsers and its IR recurse
// on nesting and allocate per declared item, so these bounds keep loading itself
// within the stack and memory of the host.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sonvex-plugin/wasm/wabt/engine.hpp"

namespace sonvex_plugin::wasm::engine {

// The text of the first limit a binary module exceeds. A malformed binary passes
// here; the reader that follows reports it in its own words.
std::optional<std::string> check_binary_limits(const std::uint8_t* data, std::size_t size,
                                               const ModuleLimits& limits);

// The same for the text format's nesting (parentheses and block instructions),
// which the text parser follows by recursion.
std::optional<std::string> check_text_nesting(std::string_view text, const ModuleLimits& limits);

}  // namespace sonvex_plugin::wasm::engine
