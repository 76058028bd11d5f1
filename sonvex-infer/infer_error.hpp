#pragma once
// The one error type of the inference engine: what went wrong with a model blob
// or a run, with the text callers show and a debug form for fatal messages.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace sonvex_infer {

struct InferError {
  // In this order; the payload fields that each kind uses are named beside it.
  enum class Kind : std::uint8_t {
    BadMagic,
    BadVersion,  // value: the version found
    Truncated,
    BadSlot,        // value: the slot id
    UnknownOpcode,  // value: the opcode
    BadOperand,     // reason
    BadInputCount,  // expected, got
    BadInputLen,    // value: the input position; expected, got
    LayoutOverlap,  // value: the operator index
    BadOutput,      // value: the output index
  };

  Kind kind = Kind::Truncated;
  std::uint64_t value = 0;
  std::uint64_t expected = 0;
  std::uint64_t got = 0;
  // A fixed text with static storage, so errors never allocate.
  std::string_view reason;

  static InferError make(Kind kind, std::uint64_t value = 0, std::uint64_t expected = 0,
                         std::uint64_t got = 0, std::string_view reason = {}) {
    InferError e;
    e.kind = kind;
    e.value = value;
    e.expected = expected;
    e.got = got;
    e.reason = reason;
    return e;
  }
  static InferError bad_magic() { return make(Kind::BadMagic); }
  static InferError bad_version(std::uint32_t v) { return make(Kind::BadVersion, v); }
  static InferError truncated() { return make(Kind::Truncated); }
  static InferError bad_slot(std::uint32_t id) { return make(Kind::BadSlot, id); }
  static InferError unknown_opcode(std::uint16_t op) { return make(Kind::UnknownOpcode, op); }
  static InferError bad_operand(std::string_view why) {
    return make(Kind::BadOperand, 0, 0, 0, why);
  }
  static InferError bad_input_count(std::uint64_t expected, std::uint64_t got) {
    return make(Kind::BadInputCount, 0, expected, got);
  }
  static InferError bad_input_len(std::uint64_t input, std::uint64_t expected, std::uint64_t got) {
    return make(Kind::BadInputLen, input, expected, got);
  }
  static InferError layout_overlap(std::uint64_t op) { return make(Kind::LayoutOverlap, op); }
  static InferError bad_output(std::uint64_t index) { return make(Kind::BadOutput, index); }

  // The text shown to users, as in "malformed operands for conv attrs".
  [[nodiscard]] std::string text() const;
  // The structure, as in BadInputCount { expected: 5, got: 4 }.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const InferError&, const InferError&) = default;
};

}  // namespace sonvex_infer

template <>
struct fmt::formatter<sonvex_infer::InferError> : fmt::formatter<std::string_view> {
  auto format(const sonvex_infer::InferError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
