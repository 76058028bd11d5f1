/*
 * Measures a WebAssembly module against a set of limits and answers with a sentence about the
 * first one passed, or with nothing. The binary check hands wabt's reader a callback object that
 * keeps running totals; a callback returning an error stops the read, and the sentence it left
 * behind is the result. Those callbacks rely on the section order of the format: types, then
 * imports and function signatures, then bodies, whose parameter counts are looked up in what came
 * before. The text check is a single loop over the characters with two counters, so deep nesting
 * costs it no stack. Both compare the byte size before looking at the content.
 */
#include "sonvex-plugin/wasm/wabt/limits.hpp"

#include <wabt/binary-reader-nop.h>
#include <wabt/binary-reader.h>
#include <wabt/feature.h>

#include <vector>

namespace sonvex_plugin::wasm::engine {

std::string limit_text(const std::string& what, std::uint64_t limit) {
  return what + " exceeds the limit of " + std::to_string(limit);
}

namespace {

using wabt::Index;
using wabt::Result;

// Counts what the reader reports and stops it at the first limit passed.
class LimitScan final : public wabt::BinaryReaderNop {
 public:
  explicit LimitScan(const ModuleLimits& limits) : limits_(limits) {}

  // Stays empty when the reader stops for a reason other than a limit.
  std::optional<std::string> exceeded;

  bool OnError(const wabt::Error&) override { return true; }  // the IR reader reports it

  Result OnTypeCount(Index count) override {
    // The reserve runs before the check, so a declared count above the limit must not reach it as
    // an allocation.
    param_counts_.reserve(count <= limits_.types ? count : 0);
    return check(count, limits_.types, " types");
  }
  Result OnFuncType(Index, Index params, wabt::Type*, Index, wabt::Type*) override {
    param_counts_.push_back(params);
    return Result::Ok;
  }
  Result OnImportCount(Index count) override { return check(count, limits_.imports, " imports"); }
  Result OnImportFunc(Index, std::string_view, std::string_view, Index, Index sig) override {
    ++functions_;
    func_types_.push_back(sig);
    return check(functions_, limits_.functions, " functions");
  }
  Result OnFunctionCount(Index count) override {
    // Imports are already counted here. The sum is made in 64 bits because a declared count near
    // the top of 32 bits would wrap: 3 imports and 4294967295 functions would come out as 2.
    return check(std::uint64_t{functions_} + count, limits_.functions, " functions");
  }
  Result OnFunction(Index, Index sig) override {
    func_types_.push_back(sig);
    return Result::Ok;
  }
  Result OnTableCount(Index count) override { return check(count, limits_.tables, " tables"); }
  Result OnGlobalCount(Index count) override { return check(count, limits_.globals, " globals"); }
  Result OnExportCount(Index count) override { return check(count, limits_.exports, " exports"); }
  Result OnElemSegmentCount(Index count) override {
    return check(count, limits_.element_segments, " element segments");
  }
  Result OnElemSegmentElemExprCount(Index, Index count) override {
    // A total over all segments, so many small ones cannot add up past the limit.
    segment_elements_ += count;
    return check(segment_elements_, limits_.segment_elements, " segment elements");
  }
  Result OnDataSegmentCount(Index count) override {
    return check(count, limits_.data_segments, " data segments");
  }
  Result OnDataCount(Index count) override {
    return check(count, limits_.data_segments, " data segments");
  }

  Result BeginFunctionBody(Index index, wabt::Offset) override {
    depth_ = 0;
    locals_ = 0;
    // Parameters count as locals: a function with 2 parameters and declarations of 3 and 5 reaches
    // 10. The signature index comes from the module and may name no type, hence both bounds tests.
    if (index < func_types_.size() && func_types_[index] < param_counts_.size()) {
      locals_ = param_counts_[func_types_[index]];
    }
    function_ = index;
    return check_locals();
  }
  Result OnLocalDecl(Index, Index count, wabt::Type) override {
    locals_ += count;
    return check_locals();
  }
  Result OnOpcode(wabt::Opcode) override {
    return check(++instructions_, limits_.instructions, " instructions");
  }
  Result OnBlockExpr(wabt::Type) override { return open(); }
  Result OnLoopExpr(wabt::Type) override { return open(); }
  Result OnIfExpr(wabt::Type) override { return open(); }
  Result OnTryExpr(wabt::Type) override { return open(); }
  Result OnEndExpr() override { return close(); }
  // A delegate ends its try in place of an `end`.
  Result OnDelegateExpr(Index) override { return close(); }
  Result OnBrTableExpr(Index targets, Index*, Index) override {
    // Each target weighs as an instruction on top of the one OnOpcode counted: a br_table with 100
    // targets adds 101.
    instructions_ += targets;
    if (Failed(check(targets, limits_.br_table_targets, " targets of a br_table"))) {
      return Result::Error;
    }
    return check(instructions_, limits_.instructions, " instructions");
  }

 private:
  Result check(std::uint64_t value, std::uint64_t limit, const char* what) {
    // A value equal to the limit passes.
    if (value <= limit) return Result::Ok;
    exceeded = limit_text(std::to_string(value) + what, limit);
    return Result::Error;
  }
  Result check_locals() {
    if (locals_ <= limits_.locals_per_function) return Result::Ok;
    exceeded = limit_text(
        "function " + std::to_string(function_) + " with " + std::to_string(locals_) + " locals",
        limits_.locals_per_function);
    return Result::Error;
  }
  Result open() {
    ++depth_;
    if (depth_ <= limits_.nesting_depth) return Result::Ok;
    exceeded =
        limit_text("nesting of " + std::to_string(depth_) + " blocks", limits_.nesting_depth);
    return Result::Error;
  }
  // The body's own end closes no block.
  Result close() {
    if (depth_ > 0) --depth_;
    return Result::Ok;
  }

  const ModuleLimits& limits_;
  std::vector<Index> param_counts_;  // per type
  std::vector<Index> func_types_;    // per function, imports first
  Index functions_ = 0;              // imported so far
  std::uint64_t segment_elements_ = 0;
  std::uint64_t instructions_ = 0;
  std::uint64_t locals_ = 0;
  std::uint64_t depth_ = 0;
  Index function_ = 0;
};

}  // namespace

std::optional<std::string> check_binary_limits(const std::uint8_t* data, std::size_t size,
                                               const ModuleLimits& limits) {
  if (size > limits.module_bytes) {
    return limit_text("module of " + std::to_string(size) + " bytes", limits.module_bytes);
  }
  LimitScan scan(limits);
  const wabt::Features features;
  const wabt::ReadBinaryOptions options(features, nullptr, false, true, true);
  (void)wabt::ReadBinary(data, size, &scan, options);
  // The reader's result cannot tell a malformed module from one over a limit; only this text can.
  return scan.exceeded;
}

std::optional<std::string> check_text_nesting(std::string_view text, const ModuleLimits& limits) {
  if (text.size() > limits.module_bytes) {
    return limit_text("module of " + std::to_string(text.size()) + " bytes", limits.module_bytes);
  }
  // Folded instructions nest in parentheses, plain ones between a block
  // instruction and its `end`; `(then …)` and the module's own parentheses count
  // too, hence the room of twice the binary limit.
  const std::uint64_t limit = std::uint64_t{limits.nesting_depth} * 2;
  std::uint64_t parens = 0, blocks = 0;
  // True from a "(" until the next token; spaces and comments leave it set. A folded `(block` is
  // already counted by its parenthesis and closed by ")", so its keyword must not count again:
  // `(block (loop))` peaks at 2 parentheses and 0 blocks, `block loop end end` at 0 and 2.
  bool after_open = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto is_word = [](char c) {
    return c > ' ' && c != '(' && c != ')' && c != '"' && c != ';' && c != 0x7f;
  };
  while (i < n) {
    const char c = text[i];
    if (c == ';' && i + 1 < n && text[i + 1] == ';') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '(' && i + 1 < n && text[i + 1] == ';') {
      // Block comments nest: `(; a (; b ;) c ;)` goes 1, 2, 1, 0. Parentheses inside them are not
      // counted.
      std::uint64_t comments = 1;
      i += 2;
      while (i < n && comments > 0) {
        if (text.compare(i, 2, "(;") == 0) {
          ++comments;
          i += 2;
        } else if (text.compare(i, 2, ";)") == 0) {
          --comments;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        // Skips the escaped character, so `\"` does not end the string. An unfinished string can
        // carry the index past the end, where the outer loop stops.
        if (text[i] == '\\') ++i;
      }
      ++i;
      after_open = false;
    } else if (c == '(') {
      ++parens;
      ++i;
      after_open = true;
    } else if (c == ')') {
      // A stray ")" leaves the count at zero; an unsigned wrap would read as enormous nesting.
      if (parens > 0) --parens;
      ++i;
      after_open = false;
    } else if (is_word(c)) {
      const std::size_t start = i;
      while (i < n && is_word(text[i])) ++i;
      const std::string_view word = text.substr(start, i - start);
      if (!after_open && (word == "block" || word == "loop" || word == "if" || word == "try")) {
        ++blocks;
      } else if ((word == "end" || word == "delegate") && blocks > 0) {
        --blocks;
      }
      after_open = false;
    } else {
      ++i;
    }
    // Tested after each token on the sum, as the two forms can nest in each other. With a nesting
    // depth of 100 the limit is 200, and the 201st open level is refused.
    if (parens + blocks > limit) {
      return limit_text("nesting of " + std::to_string(parens + blocks) + " levels in the text",
                        limit);
    }
  }
  return std::nullopt;
}

}  // namespace sonvex_plugin::wasm::engine
