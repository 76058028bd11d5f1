/*
 * Declares one set of kernel functions in two namespaces, baseline and wide, so a caller chooses a
 * build by qualifying the name and passes the same arguments to either. Both sets come from one
 * macro, which keeps their signatures identical.
 */
#pragma once
// The two builds of each heavy kernel; kernels.cpp picks one per call.
#include "sonvex-infer/ops/kernels.hpp"

// A parameter changed here must change in build_definitions.hpp too. Otherwise the definition
// there becomes a separate overload, and calls to the function declared here find no body when
// linking.
#define SONVEX_INFER_KERNEL_BUILD(ns)                                                              \
  namespace ns {                                                                                   \
  void arithmetic(ArithmeticOp op, const Tensor& a, const Tensor& b, const MutTensor& y);          \
  void unary(std::uint16_t opcode, const float* x, float* y, std::uint64_t count);                 \
  void matmul(const Tensor& a, const Tensor& b, const MutTensor& y);                               \
  void layer_norm(const Tensor& x, const float* scale, bool has_bias, const float* bias, float* y, \
                  std::uint64_t axis, float eps);                                                  \
  void reduce(bool is_l2, const Tensor& x, std::span<const std::int64_t> axes,                     \
              const MutTensor& y);                                                                 \
  void conv2d(bool transposed, const Tensor& x, const Tensor& w, const float* bias,                \
              const MutTensor& y, const ConvAttrs& attrs, std::vector<float>& scratch_a);          \
  void gru(const GruArgs& args, std::vector<float>& scratch_a);                                    \
  }

namespace sonvex_infer::ops {
SONVEX_INFER_KERNEL_BUILD(baseline)
SONVEX_INFER_KERNEL_BUILD(wide)
}  // namespace sonvex_infer::ops

#undef SONVEX_INFER_KERNEL_BUILD
