/*
 * Turns WebAssembly text into binary bytes: wabt parses it into its IR, validates that and writes
 * it out. The loader shares the two helpers, one for wabt's messages and one for writing a module
 * back after changing it. A failed step gives nullopt and, when the caller passed a string, a
 * reason.
 */
#include "sonvex-plugin/wasm/wabt/assemble.hpp"

#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include <memory>

#include "sonvex-plugin/wasm/wabt/engine.hpp"

namespace sonvex_plugin::wasm::engine {

std::string error_text(const wabt::Errors& errors, wabt::Location::Type type) {
  std::string text = wabt::FormatErrorsToString(errors, type);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The fallback keeps a refusal from carrying an empty reason.
  return text.empty() ? std::string("invalid module") : text;
}

std::optional<std::vector<std::uint8_t>> write_binary(const wabt::Module& module,
                                                      std::string* error) {
  wabt::MemoryStream stream;
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, wabt::WriteBinaryOptions{}))) {
    if (error) *error = "could not write the binary module";
    return std::nullopt;
  }
  return std::move(stream.output_buffer().data);
}

std::optional<std::vector<std::uint8_t>> assemble_wat(std::string_view text, std::string* error) {
  wabt::Errors errors;
  auto lexer = wabt::WastLexer::CreateBufferLexer("main.wat", text.data(), text.size(), &errors);
  wabt::Features features;
  wabt::WastParseOptions parse_options(features);
  std::unique_ptr<wabt::Module> module;
  // The order matters: after a failed parse there may be no module to validate, and || skips the
  // second step then.
  if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &module, &errors, &parse_options)) ||
      wabt::Failed(wabt::ValidateModule(module.get(), &errors, wabt::ValidateOptions(features)))) {
    if (error) *error = error_text(errors, wabt::Location::Type::Text);
    return std::nullopt;
  }
  return write_binary(*module, error);
}

}  // namespace sonvex_plugin::wasm::engine
