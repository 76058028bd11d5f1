#pragma once
// The model blobs built into every program, byte for byte as committed in
// sonvex-infer/models/blobs/.
//
//   const Model& m = embedded_model("silvane6");   // parsed once per process
#include <cstddef>
#include <span>
#include <string_view>

#include "sonvex-infer/model.hpp"

namespace sonvex_infer::models {

struct EmbeddedBlob {
  std::string_view name;  // the file name without ".qov"
  std::span<const std::byte> bytes;
};

// Every embedded blob, in a fixed order.
[[nodiscard]] std::span<const EmbeddedBlob> embedded_blobs();

// The named blob's bytes; empty for a name that is not embedded.
[[nodiscard]] std::span<const std::byte> embedded_blob(std::string_view name);

// The named blob parsed on first use and kept for the life of the process.
// Thread: safe from any thread. An unknown name or a blob that does not parse
// ends the program with a fatal message (the blobs are part of the build).
[[nodiscard]] const Model& embedded_model(std::string_view name);

}  // namespace sonvex_infer::models
