#pragma once
// The arithmetic kernels of the interpreter. Each (but batch_norm) has a 128-bit
// baseline build and a 256-bit build chosen on entry by use_wide_vectors(); both
// do the same float operations in the same order, vectorised only across
// independent outputs, so their results agree bit for bit. Shapes are trusted:
// the interpreter refuses operators whose shapes would take a kernel outside its
// operands or result.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sonvex-infer/ops/tensor.hpp"

namespace sonvex_infer::ops {

enum class ArithmeticOp : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Pow = 4 };

inline constexpr std::uint16_t kSigmoid = 6;
inline constexpr std::uint16_t kSqrt = 7;

struct ConvAttrs {
  std::uint64_t kernel_h = 1, kernel_w = 1;
  std::uint64_t stride_h = 1, stride_w = 1;
  std::uint64_t dilation_h = 1, dilation_w = 1;
  std::uint64_t group = 1;
  std::uint64_t output_padding_h = 0, output_padding_w = 0;
  std::int32_t pad_top = 0, pad_left = 0, pad_bottom = 0, pad_right = 0;
};

// A GRU's weights transposed once per session: per direction d, w_t holds W[d]
// as I rows of 3H and r_t holds R[d] as H rows of 3H.
struct PackedGruWeights {
  std::uint64_t directions = 0, gates = 0, input_size = 0, hidden = 0;  // D, 3H, I, H
  std::vector<float> w_t;
  std::vector<float> r_t;
};
[[nodiscard]] PackedGruWeights pack_gru_weights(const float* w, const float* r, std::uint64_t d,
                                                std::uint64_t gates, std::uint64_t input_size,
                                                std::uint64_t hidden);

// Which of conv2d's loop arrangements serves a forward convolution.
enum class ConvStrategy : std::uint8_t { Transposed, Pointwise, Depthwise, General };
[[nodiscard]] ConvStrategy conv_strategy(bool transposed, Dims x, Dims w, const ConvAttrs& a);

// Y = f(A, B) broadcast to Y's shape.
void arithmetic(ArithmeticOp op, const Tensor& a, const Tensor& b, const MutTensor& y);
// Y[i] = sigmoid, sqrt or (any other opcode) log of X[i], for count values.
void unary(std::uint16_t opcode, const float* x, float* y, std::uint64_t count);
// Batched matrix product over the last two axes.
void matmul(const Tensor& a, const Tensor& b, const MutTensor& y);
void batch_norm(const Tensor& x, const float* scale, const float* bias, const float* mean,
                const float* var, float* y, float eps);
void layer_norm(const Tensor& x, const float* scale, bool has_bias, const float* bias, float* y,
                std::uint64_t axis, float eps);
void reduce(bool is_l2, const Tensor& x, std::span<const std::int64_t> axes, bool keepdims,
            const MutTensor& y);
// bias is null without a bias.
void conv2d(bool transposed, const Tensor& x, const Tensor& w, const float* bias,
            const MutTensor& y, const ConvAttrs& attrs, std::vector<float>& scratch_a);

struct GruArgs {
  Tensor x;
  const float* w = nullptr;
  const float* r = nullptr;
  const float* b = nullptr;          // optional
  const float* initial_h = nullptr;  // optional
  float* y = nullptr;                // optional
  float* y_h = nullptr;              // optional
  std::uint64_t hidden_size = 0;
  std::uint64_t direction = 0;
  bool linear_before_reset = false;
  const PackedGruWeights* packed = nullptr;  // optional
};
void gru(const GruArgs& args, std::vector<float>& scratch_a);
// The scratch values gru needs.
[[nodiscard]] std::uint64_t gru_scratch_len(std::uint64_t s, std::uint64_t batch, std::uint64_t i,
                                            std::uint64_t h);

}  // namespace sonvex_infer::ops
