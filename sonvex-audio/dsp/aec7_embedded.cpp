// The echo model blob, compiled into every program byte for byte.
#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "sonvex-audio/dsp/echo_canceller.hpp"

// SONVEX_AEC7_BLOB is the blob's absolute path, set by the build.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "sonvex_aec7_blob_begin:\n"
    ".incbin \"" SONVEX_AEC7_BLOB
    "\"\n"
    "sonvex_aec7_blob_end:\n"
    ".popsection\n");
extern "C" const std::byte sonvex_aec7_blob_begin[];
extern "C" const std::byte sonvex_aec7_blob_end[];

namespace sonvex_audio::dsp {

std::span<const std::byte> aec7_blob() noexcept {
  return {sonvex_aec7_blob_begin, sonvex_aec7_blob_end};
}

std::shared_ptr<const sonvex_infer::Model> embedded_aec_model() {
  static const auto model = [] {
    auto parsed = sonvex_infer::Model::parse(aec7_blob());
    if (!parsed) {
      fmt::print(stderr, "fatal: the embedded model aec7.qov does not parse: {}\n",
                 parsed.error().debug());
      std::abort();
    }
    return std::make_shared<const sonvex_infer::Model>(std::move(*parsed));
  }();
  return model;
}

}  // namespace sonvex_audio::dsp
