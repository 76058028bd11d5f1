#pragma once
// The 31 functions of the import module "sonvex" through which WebAssembly plugin
// code reaches its HostApi: each checks its capability, reads its text and byte
// arguments out of guest memory, calls the host and hands the result back, text as
// a NUL-terminated copy in a block the guest's own `alloc` provides. Every failure
// is a documented value or a trap that ends the guest's export call.
//
// Thread: the thread of the guest call in progress; nothing here locks.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-plugin/host_api.hpp"
#include "sonvex-plugin/wasm/wabt/engine.hpp"

namespace sonvex_plugin::wasm {

// A block of guest memory the host reuses for the audio_state and
// connected_devices results.
struct ResultBlock {
  std::uint32_t address = 0;
  std::int32_t capacity = 0;
};

// The data of one plugin's store, reached by every import.
struct WasmHostCtx {
  std::vector<std::string> capabilities;  // the manifest's, copied at load
  std::shared_ptr<HostApi> host;
  std::optional<ResultBlock> result_block;
};

// A trap's text, or the value.
template <class T>
using GuestResult = std::expected<T, std::string>;

// The NUL-terminated UTF-8 text at `address` (invalid sequences become U+FFFD).
// A negative address reads as the empty text.
[[nodiscard]] GuestResult<std::string> read_guest_str(std::span<const std::uint8_t> memory,
                                                      std::int32_t address);

// Calls the caller's `alloc` with `size`, nested in the call in progress.
[[nodiscard]] GuestResult<std::int32_t> guest_alloc(engine::Caller& caller, std::int32_t size);

// Writes `text` and a NUL into a fresh block from the guest's alloc; the guest owns
// the block.
[[nodiscard]] GuestResult<std::int32_t> write_fresh_str(engine::Caller& caller,
                                                        std::string_view text);

// Writes `text` and a NUL into the context's result block, replacing it (never
// smaller than 4096 bytes) when it is too small.
[[nodiscard]] GuestResult<std::int32_t> write_scratch_str(engine::Caller& caller, WasmHostCtx& ctx,
                                                          std::string_view text);

// One import as the API reference shows it, from the same table the imports are
// made of.
struct ImportDoc {
  std::string name;
  engine::FuncType type;
  std::string capability;  // empty when none guards it
  std::string params;
  std::string result;
  std::string summary;
};
[[nodiscard]] std::vector<ImportDoc> import_reference();

// The 31 imports, in their fixed order, bound to `ctx`.
[[nodiscard]] std::vector<engine::HostFunction> host_functions(std::shared_ptr<WasmHostCtx> ctx);

}  // namespace sonvex_plugin::wasm
