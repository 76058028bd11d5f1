/*
 * Defines the kernels of one build as thin calls that fix the vector type of the shared body
 * templates, so the arithmetic stays in one place. The including file has to define both macros
 * first, and the resulting signatures must match those that builds.hpp declares for the same
 * namespace.
 */
#pragma once
// Defines one build's kernels over the vector type SONVEX_INFER_VECTOR in the
// namespace SONVEX_INFER_BUILD; included once by each build's file.
#include "sonvex-infer/ops/detail/builds.hpp"
#include "sonvex-infer/ops/detail/kernel_bodies.hpp"

namespace sonvex_infer::ops::SONVEX_INFER_BUILD {

using V = detail::SONVEX_INFER_VECTOR;

// The bodies sit in an unnamed namespace, so each including file gets its own copies and the
// linker cannot replace one build's code with the other's.
void arithmetic(ArithmeticOp op, const Tensor& a, const Tensor& b, const MutTensor& y) {
  detail::arithmetic_body<V>(op, a, b, y);
}
void unary(std::uint16_t opcode, const float* x, float* y, std::uint64_t count) {
  detail::unary_body<V>(opcode, x, y, count);
}
void matmul(const Tensor& a, const Tensor& b, const MutTensor& y) {
  detail::matmul_body<V>(a, b, y);
}
void layer_norm(const Tensor& x, const float* scale, bool has_bias, const float* bias, float* y,
                std::uint64_t axis, float eps) {
  detail::layer_norm_body<V>(x, scale, has_bias, bias, y, axis, eps);
}
void reduce(bool is_l2, const Tensor& x, std::span<const std::int64_t> axes, const MutTensor& y) {
  detail::reduce_body<V>(is_l2, x, axes, y);
}
void conv2d(bool transposed, const Tensor& x, const Tensor& w, const float* bias,
            const MutTensor& y, const ConvAttrs& attrs, std::vector<float>& scratch_a) {
  detail::conv2d_body<V>(transposed, x, w, bias, y, attrs, scratch_a);
}
void gru(const GruArgs& args, std::vector<float>& scratch_a) {
  detail::gru_body<V>(args, scratch_a);
}

}  // namespace sonvex_infer::ops::SONVEX_INFER_BUILD
