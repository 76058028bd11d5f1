#pragma once
// A parsed and validated model blob: numbered tensor slots, the operators in
// execution order and the constants, with the memory plan fixed by the producer.
//
// Blob (little-endian): "QOVT", version 1, six counts (slots, operators, inputs,
// outputs, arena values, weights), the graph input and output slot ids, a slot
// section and an operator section each led by its byte length, then the f32
// weights. Validation resolves every view to its root and refuses any slot whose
// storage would overrun that root, so a Session never reads outside its model.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sonvex-infer/infer_error.hpp"

namespace sonvex_infer {

enum class SlotKind : std::uint8_t { Input = 0, Weight = 1, Arena = 2, View = 3 };

// An optional operand or result that is left out.
inline constexpr std::uint32_t kAbsent = 0xFFFFFFFF;

struct Slot {
  std::uint8_t kind = 0;  // a SlotKind, or any other byte for a slot nothing can use
  std::vector<std::uint32_t> dims;
  std::uint64_t numel = 1;
  // Input: position in the graph input list; Weight/Arena: offset in f32 values;
  // View: the base slot id.
  std::uint32_t value = 0;
  // The first non-view slot reached through the view bases (itself for a non-view).
  std::uint32_t root = 0;

  [[nodiscard]] bool is(SlotKind k) const { return kind == static_cast<std::uint8_t>(k); }
};

struct Op {
  std::uint16_t opcode = 0;
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> outputs;
  std::vector<std::int64_t> int_attrs;
  std::vector<float> float_attrs;
};

// Thread: immutable after parse; share it freely between threads and sessions.
class Model {
 public:
  // Reads the whole blob and validates it; the bytes need not outlive the model.
  [[nodiscard]] static std::expected<Model, InferError> parse(std::span<const std::byte> blob);

  [[nodiscard]] const std::vector<Slot>& slots() const { return slots_; }
  [[nodiscard]] const std::vector<Op>& operators() const { return operators_; }
  [[nodiscard]] const std::vector<std::uint32_t>& inputs() const { return inputs_; }
  [[nodiscard]] const std::vector<std::uint32_t>& outputs() const { return outputs_; }
  [[nodiscard]] const std::vector<float>& weights() const { return weights_; }
  [[nodiscard]] std::uint32_t arena_len() const { return arena_len_; }

 private:
  // Sets every slot's root and every graph input slot's position; runs once.
  [[nodiscard]] std::expected<void, InferError> validate();

  std::vector<Slot> slots_;
  std::vector<Op> operators_;
  std::vector<std::uint32_t> inputs_;
  std::vector<std::uint32_t> outputs_;
  std::vector<float> weights_;
  std::uint32_t arena_len_ = 0;
};

}  // namespace sonvex_infer
