#pragma once
// What a kernel sees of an operand or a result: its first value and its own
// dimensions (row-major, outermost first). Kernels handle at most kMaxAxes axes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sonvex_infer::ops {

inline constexpr std::size_t kMaxAxes = 6;

using Dims = std::span<const std::uint32_t>;
using Strides = std::array<std::uint64_t, kMaxAxes>;

// For bounds arithmetic on untrusted sizes, which must not overflow.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Borrowed for one kernel call.
struct Tensor {
  const float* data = nullptr;
  Dims dims;
  std::uint64_t numel = 0;
};

// Borrowed for one kernel call; the kernel writes through it.
struct MutTensor {
  float* data = nullptr;
  Dims dims;
  std::uint64_t numel = 0;
};

// The product of the dimensions (1 without any).
[[nodiscard]] inline std::uint64_t element_count(Dims dims) {
  std::uint64_t n = 1;
  for (const std::uint32_t d : dims) n *= d;
  return n;
}

// The product of dims[from, to).
[[nodiscard]] inline std::uint64_t dims_product(Dims dims, std::size_t from, std::size_t to) {
  std::uint64_t n = 1;
  for (std::size_t k = from; k < to; ++k) n *= dims[k];
  return n;
}

}  // namespace sonvex_infer::ops
