/*
 * Routes each heavy kernel call to the 128-bit or the 256-bit build, and holds the work that has a
 * single build: weight packing, the choice of convolution loop, the GRU scratch size and batch
 * normalisation. use_wide_vectors() is asked anew on each routed call, so a ForceBaseline taken
 * between two calls affects the second. Nothing is remembered here; packed weights and scratch
 * belong to the caller.
 */
#include "sonvex-infer/ops/kernels.hpp"

#include <cmath>

#include "sonvex-infer/ops/cpu_features.hpp"
#include "sonvex-infer/ops/detail/builds.hpp"

namespace sonvex_infer::ops {

PackedGruWeights pack_gru_weights(const float* w, const float* r, std::uint64_t d,
                                  std::uint64_t gates, std::uint64_t input_size,
                                  std::uint64_t hidden) {
  PackedGruWeights p{d, gates, input_size, hidden, {}, {}};
  p.w_t.assign(d * gates * input_size, 0.0f);
  p.r_t.assign(d * gates * hidden, 0.0f);
  for (std::uint64_t dir = 0; dir < d; ++dir) {
    for (std::uint64_t k = 0; k < gates; ++k) {
      for (std::uint64_t i = 0; i < input_size; ++i) {
        // Input i's weights for all gates become adjacent. With one direction, 3 gates and 2
        // inputs, gate 1's weight for input 1 moves from w[3] to w_t[4].
        p.w_t[dir * gates * input_size + i * gates + k] = w[(dir * gates + k) * input_size + i];
      }
      for (std::uint64_t j = 0; j < hidden; ++j) {
        p.r_t[dir * gates * hidden + j * gates + k] = r[(dir * gates + k) * hidden + j];
      }
    }
  }
  return p;
}

ConvStrategy conv_strategy(bool transposed, Dims x, Dims w, const ConvAttrs& a) {
  if (transposed) return ConvStrategy::Transposed;
  // Tested before Depthwise, so an unpadded 1x1 kernel is Pointwise whatever its group.
  if (a.kernel_h == 1 && a.kernel_w == 1 && a.stride_h == 1 && a.stride_w == 1 &&
      a.dilation_h == 1 && a.dilation_w == 1 && a.pad_top == 0 && a.pad_left == 0 &&
      a.pad_bottom == 0 && a.pad_right == 0) {
    return ConvStrategy::Pointwise;
  }
  // One filter per input channel is required: 16 groups over 16 channels with 32 filters fall to
  // General.
  if (a.group == x[1] && w[0] == x[1]) return ConvStrategy::Depthwise;
  return ConvStrategy::General;
}

std::uint64_t gru_scratch_len(std::uint64_t s, std::uint64_t batch, std::uint64_t i,
                              std::uint64_t h) {
  const std::uint64_t gates = 3 * h;
  // The first two terms equal one direction's w_t and r_t sizes; there is no factor for the number
  // of directions. For s=1, batch=40, i=96, h=48: 13824 + 6912 + 5760 + 11520 + 144 = 38160.
  return gates * i + gates * h + s * batch * gates + 6 * batch * h + gates;
}

void arithmetic(ArithmeticOp op, const Tensor& a, const Tensor& b, const MutTensor& y) {
  use_wide_vectors() ? wide::arithmetic(op, a, b, y) : baseline::arithmetic(op, a, b, y);
}

void unary(std::uint16_t opcode, const float* x, float* y, std::uint64_t count) {
  use_wide_vectors() ? wide::unary(opcode, x, y, count) : baseline::unary(opcode, x, y, count);
}

void matmul(const Tensor& a, const Tensor& b, const MutTensor& y) {
  use_wide_vectors() ? wide::matmul(a, b, y) : baseline::matmul(a, b, y);
}

void layer_norm(const Tensor& x, const float* scale, bool has_bias, const float* bias, float* y,
                std::uint64_t axis, float eps) {
  use_wide_vectors() ? wide::layer_norm(x, scale, has_bias, bias, y, axis, eps)
                     : baseline::layer_norm(x, scale, has_bias, bias, y, axis, eps);
}

void reduce(bool is_l2, const Tensor& x, std::span<const std::int64_t> axes, bool,
            const MutTensor& y) {
  // keepdims only shapes Y, which the model declares; the values are the same.
  use_wide_vectors() ? wide::reduce(is_l2, x, axes, y) : baseline::reduce(is_l2, x, axes, y);
}

void conv2d(bool transposed, const Tensor& x, const Tensor& w, const float* bias,
            const MutTensor& y, const ConvAttrs& attrs, std::vector<float>& scratch_a) {
  use_wide_vectors() ? wide::conv2d(transposed, x, w, bias, y, attrs, scratch_a)
                     : baseline::conv2d(transposed, x, w, bias, y, attrs, scratch_a);
}

void gru(const GruArgs& args, std::vector<float>& scratch_a) {
  use_wide_vectors() ? wide::gru(args, scratch_a) : baseline::gru(args, scratch_a);
}

void batch_norm(const Tensor& x, const float* scale, const float* bias, const float* mean,
                const float* var, float* y, float eps) {
  const std::uint64_t c = x.dims[1];
  const std::uint64_t p = x.numel / c;
  for (std::uint64_t ch = 0; ch < c; ++ch) {
    // Computed once per channel; eps keeps the root above zero when the variance is 0. With var 4,
    // eps 0, mean 1, scale 3 and bias 0.5, s is 0.5 and x = 5 gives 6.5.
    const float s = 1.0f / std::sqrt(var[ch] + eps);
    for (std::uint64_t i = ch * p; i < (ch + 1) * p; ++i) {
      y[i] = ((x.data[i] - mean[ch]) * s) * scale[ch] + bias[ch];
    }
  }
}

}  // namespace sonvex_infer::ops
