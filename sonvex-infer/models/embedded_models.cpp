/*
 * Places each blob's bytes in read-only data through the assembler and hands them out raw or as a
 * parsed Model. One macro list produces both the begin and end symbols and the kBlobs table, so
 * adding a name there is enough to embed a blob. A lookup scans the table by name, and the same
 * index selects the once flag and the model that hold its parse result.
 */
#include "sonvex-infer/models/embedded_models.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "sonvex-log/log.hpp"

// The build gives the blobs' folder (and rebuilds this file when a blob changes).
#ifndef SONVEX_MODEL_BLOB_DIR
#error "SONVEX_MODEL_BLOB_DIR must name the blobs' folder"
#endif

// Every embedded blob, one entry each: X(file name without ".qov").
#define SONVEX_MODEL_BLOBS(X) \
  X(silvane6)                 \
  X(band_suppressor)          \
  X(aec7)

// clang-format off
#define SONVEX_INCBIN(name)                                            \
  asm(".section .rodata\n"                                             \
      ".balign 16\n"                                                   \
      "sonvex_model_" #name "_begin:\n"                                \
      ".incbin \"" SONVEX_MODEL_BLOB_DIR "/" #name ".qov\"\n"          \
      "sonvex_model_" #name "_end:\n"                                  \
      ".previous\n");                                                  \
  extern "C" const char sonvex_model_##name##_begin[] asm("sonvex_model_" #name "_begin"); \
  extern "C" const char sonvex_model_##name##_end[] asm("sonvex_model_" #name "_end");
// clang-format on

SONVEX_MODEL_BLOBS(SONVEX_INCBIN)

namespace sonvex_infer::models {
namespace {

std::span<const std::byte> bytes_between(const char* begin, const char* end) {
  return {reinterpret_cast<const std::byte*>(begin), static_cast<std::size_t>(end - begin)};
}

#define SONVEX_BLOB_ENTRY(name) \
  EmbeddedBlob{#name, bytes_between(sonvex_model_##name##_begin, sonvex_model_##name##_end)},

// The element count is deduced from the macro list. The entries call a non-constexpr function, so
// the table may be filled during static initialisation, and another file's static initialiser
// should not rely on it.
const std::array kBlobs = {SONVEX_MODEL_BLOBS(SONVEX_BLOB_ENTRY)};

// A once_flag can be neither copied nor moved, so these live in a fixed array, which also keeps
// references to the models valid.
struct Parsed {
  std::once_flag once;
  std::optional<Model> model;
};

std::array<Parsed, kBlobs.size()>& parsed() {
  static std::array<Parsed, kBlobs.size()> all;
  return all;
}

// The flush comes before abort, which runs no destructors and so would lose buffered log lines.
// Being noreturn also lets embedded_model end without a return after its loop.
[[noreturn]] void fatal(const std::string& message) {
  sonvex_log::get("sonvex_infer::models::embedded_models")->critical(message);
  sonvex_log::flush_all();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace

std::span<const EmbeddedBlob> embedded_blobs() { return kBlobs; }

std::span<const std::byte> embedded_blob(std::string_view name) {
  for (const EmbeddedBlob& blob : kBlobs) {
    if (blob.name == name) return blob.bytes;
  }
  return {};
}

const Model& embedded_model(std::string_view name) {
  for (std::size_t i = 0; i < kBlobs.size(); ++i) {
    if (kBlobs[i].name != name) continue;
    Parsed& p = parsed()[i];
    // Concurrent first callers for one name wait here until the parse is done, so the read of
    // p.model below needs no lock. Each blob has its own flag, so parsing one model does not hold
    // up callers of another.
    std::call_once(p.once, [&] {
      auto model = Model::parse(kBlobs[i].bytes);
      if (!model) {
        fatal(fmt::format("embedded model {}.qov does not parse: {}", name, model.error().debug()));
      }
      p.model.emplace(std::move(*model));
    });
    return *p.model;
  }
  fatal(fmt::format("no embedded model named {}", name));
}

}  // namespace sonvex_infer::models
