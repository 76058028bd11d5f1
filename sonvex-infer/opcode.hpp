#pragma once
// The operators a model blob may name.
#include <cstdint>

namespace sonvex_infer {

enum class Opcode : std::uint16_t {
  Add = 1,
  Sub = 2,
  Mul = 3,
  Div = 4,
  Pow = 5,
  Sigmoid = 6,
  Sqrt = 7,
  Log = 8,
  Clip = 9,
  MatMul = 10,
  Conv = 11,
  ConvTranspose = 12,
  Gru = 13,
  BatchNorm = 14,
  LayerNorm = 15,
  Transpose = 16,
  Concat = 17,
  Slice = 18,
  Pad = 19,
  Expand = 20,
  Gather = 21,
  ReduceMean = 22,
  ReduceL2 = 23,
  Resize = 24,
  Copy = 25,
};

inline constexpr std::uint16_t kFirstOpcode = 1;
inline constexpr std::uint16_t kLastOpcode = 25;
// Operands an operator may name.
inline constexpr std::size_t kMaxOperands = 16;

}  // namespace sonvex_infer
