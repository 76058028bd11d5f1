/*
 * Computes elementwise arithmetic, activations, matrix products, layer normalisation, reductions,
 * convolutions and GRU layers on row-major float arrays. The functions ending in _body are the
 * entry points; they read sizes from their operands and pick a path by shape or operator.
 * matrix_product does the main work for matmul, for the pointwise and general convolutions and for
 * the GRU, while for_each_lane drives the elementwise loops. Shapes must already agree, as nothing
 * here checks them. Only the general convolution and the GRU need the caller's scratch buffer, and
 * they grow it before taking pointers into it.
 */
#pragma once
// The heavy kernels written once over a vector type V (see simd.hpp); each build's
// file instantiates them with its own V. Every output value gets the same float
// operations in the same order whatever V is: vectors only ever span independent
// outputs, and remainders run the same code on one lane.
#include <cmath>
#include <cstring>

#include "sonvex-infer/ops/data_movement.hpp"
#include "sonvex-infer/ops/detail/simd.hpp"
#include "sonvex-infer/ops/kernels.hpp"

namespace sonvex_infer::ops::detail {
namespace {

// The wide build must not instantiate inline library code that the baseline
// shares (the linker keeps one copy of each), hence these small loops.
bool same_dims(Dims a, Dims b) {
  // Rank counts, so {1, 4} and {4} differ and such a pair takes the broadcasting path in binary.
  // Testing it first also keeps b[k] in range.
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

void fill_values(float* to, std::uint64_t n, float v) {
  for (std::uint64_t i = 0; i < n; ++i) to[i] = v;
}

// y[i] = f(a[i or 0], b[i or 0]) for i < n; A and B step when their flag is set.
template <class V, bool StepA, bool StepB, class Fn>
void map2(const float* a, const float* b, float* y, std::uint64_t n, Fn f) {
  for_each_lane<V>(n, [&]<class W>(std::uint64_t i) {
    // Only the chosen side is evaluated, so an operand that does not step needs just one value
    // behind its pointer.
    const W x = StepA ? W::load(a + i) : W::set(a[0]);
    const W z = StepB ? W::load(b + i) : W::set(b[0]);
    f(x, z).store(y + i);
  });
}

// Equal shapes and one-value operands are handled in a single run over y. Other shapes go row by
// row along the last axis, with the leading axes giving each operand's offset. For a {2, 1} and b
// {3} into y {2, 3}, sa is {1, 0} and sb is {0, 1}: each row combines one value of a with the
// three of b.
template <class V, class Fn>
void binary(const Tensor& a, const Tensor& b, const MutTensor& y, Fn f) {
  if (same_dims(a.dims, y.dims) && same_dims(b.dims, y.dims)) {
    map2<V, true, true>(a.data, b.data, y.data, y.numel, f);
  } else if (same_dims(a.dims, y.dims) && b.numel == 1) {
    map2<V, true, false>(a.data, b.data, y.data, y.numel, f);
  } else if (same_dims(b.dims, y.dims) && a.numel == 1) {
    map2<V, false, true>(a.data, b.data, y.data, y.numel, f);
  } else if (y.dims.empty()) {
    f(F1{a.data[0]}, F1{b.data[0]}).store(y.data);
  } else {
    const std::size_t r = y.dims.size();
    const Strides sa = broadcast_strides(a.dims, r), sb = broadcast_strides(b.dims, r);
    const std::uint64_t row = y.dims[r - 1];
    // A zero row would be the divisor on the next line. If another axis is 0 instead, rows becomes
    // 0 and the loop does not run.
    if (row == 0) return;
    const std::uint64_t rows = y.numel / row;
    std::array<std::uint64_t, kMaxAxes> index{};
    for (std::uint64_t t = 0; t < rows; ++t) {
      std::uint64_t oa = 0, ob = 0;
      for (std::size_t k = 0; k + 1 < r; ++k) {
        oa += index[k] * sa[k];
        ob += index[k] * sb[k];
      }
      const float* pa = a.data + oa;
      const float* pb = b.data + ob;
      float* py = y.data + t * row;
      // Along the last axis a stride is 1 or, when broadcast, 0, which selects the form of map2.
      if (sa[r - 1] == 1 && sb[r - 1] == 1) {
        map2<V, true, true>(pa, pb, py, row, f);
      } else if (sa[r - 1] == 1) {
        map2<V, true, false>(pa, pb, py, row, f);
      } else if (sb[r - 1] == 1) {
        map2<V, false, true>(pa, pb, py, row, f);
      } else {
        // Neither operand moves along the row, so its one result is computed once and repeated.
        float one = 0;
        f(F1{pa[0]}, F1{pb[0]}).store(&one);
        fill_values(py, row, one);
      }
      // Counts like an odometer: the innermost leading axis rises first, and an axis that reaches
      // its size returns to 0 and carries outwards. The row axis is left out, since map2 has
      // already covered it.
      for (std::size_t k = r - 1; k-- > 0;) {
        if (++index[k] < y.dims[k]) break;
        index[k] = 0;
      }
    }
  }
}

// The lambdas take auto, so one expression serves both whole vectors and the single-lane
// remainder.
template <class V>
void arithmetic_body(ArithmeticOp op, const Tensor& a, const Tensor& b, const MutTensor& y) {
  switch (op) {
    case ArithmeticOp::Add:
      return binary<V>(a, b, y, [](auto p, auto q) { return p + q; });
    case ArithmeticOp::Sub:
      return binary<V>(a, b, y, [](auto p, auto q) { return p - q; });
    case ArithmeticOp::Mul:
      return binary<V>(a, b, y, [](auto p, auto q) { return p * q; });
    case ArithmeticOp::Div:
      return binary<V>(a, b, y, [](auto p, auto q) { return p / q; });
    case ArithmeticOp::Pow:
      // A single exponent of exactly 2 becomes a product, which can run on vectors. The count is
      // tested first, so b.data[0] is read only when b holds one value.
      if (b.numel == 1 && b.data[0] == 2.0f) {
        return binary<V>(a, b, y, [](auto p, auto) { return p * p; });
      }
      // The library's powf has no vector form; both builds call it per value.
      return binary<F1>(a, b, y, [](F1 p, F1 q) { return F1{std::pow(p.v, q.v)}; });
  }
}

// Index i of y depends on index i of x alone, so x and y may be the same array. Any opcode other
// than the two tested is computed as a natural logarithm, so a further operator needs its own
// branch before the last one.
template <class V>
void unary_body(std::uint16_t opcode, const float* x, float* y, std::uint64_t count) {
  if (opcode == kSigmoid) {
    for_each_lane<V>(count,
                     [&]<class W>(std::uint64_t i) { sigmoid(W::load(x + i)).store(y + i); });
  } else if (opcode == kSqrt) {
    for_each_lane<V>(count, [&]<class W>(std::uint64_t i) { sqrt(W::load(x + i)).store(y + i); });
  } else {
    for (std::uint64_t i = 0; i < count; ++i) y[i] = std::log(x[i]);
  }
}

// Y (m×n) = A (m×k) · B (k×n), all row-major: each output starts at +0.0 (or
// at start[row] when given) and adds the rounded products in increasing k. Tiles
// of R rows by C vectors keep their sums in registers; that changes no output's
// order of operations.
template <class W, int R, int C>
void matmul_tile(const float* a, const float* b, float* y, std::uint64_t n, std::uint64_t k,
                 const float* start) {
  // Fully unrolled, so that the sums stay in registers rather than on the stack.
  W acc[R][C];
#pragma GCC unroll 8
  // start holds one value per row, shared by the row's columns. With k = 0 the tile stores just
  // these values.
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[r][c] = W::set(start != nullptr ? start[r] : 0.0f);
  }
  for (std::uint64_t kk = 0; kk < k; ++kk) {
    W col[C];
#pragma GCC unroll 8
    // b and y keep their full row length n although the caller has moved both pointers to the
    // tile's first column, so rows are still n apart.
    for (int c = 0; c < C; ++c) col[c] = W::load(b + kk * n + c * W::kLanes);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const W x = W::set(a[r * k + kk]);
#pragma GCC unroll 8
      // Product and sum must stay two roundings. A fused multiply-add rounds once and would give
      // other low bits wherever it was used.
      for (int c = 0; c < C; ++c) acc[r][c] = acc[r][c] + col[c] * x;
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[r][c].store(y + r * n + c * W::kLanes);
  }
}

// A single row keeps up to 8 column vectors in flight: its sums are chains of k
// dependent additions, so only many independent chains hide their latency.
template <class V, int C>
void matmul_single_row_tiles(const float* a, const float* b, float* y, std::uint64_t n,
                             std::uint64_t k, std::uint64_t& j, const float* start) {
  // j is shared with the caller and ends at the first column not yet done, so tiles of falling
  // width can follow one another. The bound keeps a tile from reading or writing beyond the row.
  for (; j + C * V::kLanes <= n; j += C * V::kLanes) {
    matmul_tile<V, 1, C>(a, b + j, y + j, n, k, start);
  }
}

template <class V, int R>
void matmul_rows(const float* a, const float* b, float* y, std::uint64_t n, std::uint64_t k,
                 const float* start) {
  std::uint64_t j = 0;
  if constexpr (R == 1) {
    matmul_single_row_tiles<V, 8>(a, b, y, n, k, j, start);
    // Fewer than 8 whole vectors are left here. With 8 lanes and n = 100, the first call covers 64
    // columns, case 4 covers 32 more, and the last 4 go one by one below. A single leftover vector
    // falls to default and is taken by the one-vector loop.
    switch ((n - j) / V::kLanes) {
      case 7:
        matmul_single_row_tiles<V, 7>(a, b, y, n, k, j, start);
        break;
      case 6:
        matmul_single_row_tiles<V, 6>(a, b, y, n, k, j, start);
        break;
      case 5:
        matmul_single_row_tiles<V, 5>(a, b, y, n, k, j, start);
        break;
      case 4:
        matmul_single_row_tiles<V, 4>(a, b, y, n, k, j, start);
        break;
      case 3:
        matmul_single_row_tiles<V, 3>(a, b, y, n, k, j, start);
        break;
      case 2:
        matmul_single_row_tiles<V, 2>(a, b, y, n, k, j, start);
        break;
      default:
        break;
    }
  } else {
    // Four rows by two vectors also make eight independent sums, as many as the widest single-row
    // tile.
    for (; j + 2 * V::kLanes <= n; j += 2 * V::kLanes) {
      matmul_tile<V, R, 2>(a, b + j, y + j, n, k, start);
    }
  }
  for (; j + V::kLanes <= n; j += V::kLanes) matmul_tile<V, R, 1>(a, b + j, y + j, n, k, start);
  for (; j < n; ++j) matmul_tile<F1, R, 1>(a, b + j, y + j, n, k, start);
}

// Takes rows in fours and the remaining one to three singly: 6 rows are one tile of rows 0 to 3,
// then row 4, then row 5. start, if given, needs m values and moves along with the rows. y must
// not overlap a or b, because finished tiles are stored while later ones still read both inputs.
template <class V>
void matrix_product(const float* a, const float* b, float* y, std::uint64_t m, std::uint64_t n,
                    std::uint64_t k, const float* start = nullptr) {
  std::uint64_t i = 0;
  for (; i + 4 <= m; i += 4) {
    matmul_rows<V, 4>(a + i * k, b, y + i * n, n, k, start != nullptr ? start + i : nullptr);
  }
  for (; i < m; ++i) {
    matmul_rows<V, 1>(a + i * k, b, y + i * n, n, k, start != nullptr ? start + i : nullptr);
  }
}

template <class V>
void matmul_body(const Tensor& a, const Tensor& b, const MutTensor& y) {
  // The result needs at least two axes, or r - 2 would wrap around.
  const std::size_t r = y.dims.size(), batch_axes = r - 2;
  const std::uint64_t m = y.dims[r - 2], n = y.dims[r - 1], k = a.dims.back();
  const std::uint64_t batches = dims_product(y.dims, 0, batch_axes);
  // k = 0 is deliberately not tested: the result then still has values, and the product sets them
  // to zero.
  if (m == 0 || n == 0 || batches == 0) return;
  const Strides sa = batch_strides(a.dims, batch_axes), sb = batch_strides(b.dims, batch_axes);
  // One B for every batch and A's matrices back to back: a single product of
  // batches × m rows, so that row tiles span batches.
  bool merged = true;
  // step is the distance between A's neighbouring matrices if they lie back to back, growing from
  // the innermost batch axis outwards. For y {2, 3, 4, 5}, A {2, 3, 4, 6} and B {6, 5} it is 24,
  // then 72, matching sa, so one product of 24 rows does it all. An axis of size 1 never advances,
  // so its stride does not matter.
  std::uint64_t step = m * k;
  for (std::size_t j = batch_axes; j-- > 0;) {
    merged = merged && sb[j] == 0 && (y.dims[j] == 1 || sa[j] == step);
    step *= y.dims[j];
  }
  if (merged) return matrix_product<V>(a.data, b.data, y.data, batches * m, n, k);
  std::array<std::uint64_t, kMaxAxes> index{};
  // A broadcast batch axis has stride 0, so the offset stays put and the same matrix is used
  // again.
  for (std::uint64_t t = 0; t < batches; ++t) {
    std::uint64_t oa = 0, ob = 0;
    for (std::size_t j = 0; j < batch_axes; ++j) {
      oa += index[j] * sa[j];
      ob += index[j] * sb[j];
    }
    matrix_product<V>(a.data + oa, b.data + ob, y.data + t * m * n, m, n, k);
    for (std::size_t j = batch_axes; j-- > 0;) {
      if (++index[j] < y.dims[j]) break;
      index[j] = 0;
    }
  }
}

template <class V>
void layer_norm_body(const Tensor& x, const float* scale, bool has_bias, const float* bias,
                     float* y, std::uint64_t axis, float eps) {
  // The axes from axis to the last are normalised together as one run of s values. Scale and bias
  // hold s values each and are reused for every run.
  const std::uint64_t s = dims_product(x.dims, axis, x.dims.size());
  if (x.numel < s) return;
  const std::uint64_t rows = x.numel / s;
  const float n = static_cast<float>(s);
  for (std::uint64_t row = 0; row < rows; ++row) {
    const float* p = x.data + row * s;
    float* q = y + row * s;
    float sum = 0.0f;
    // This sum and the next stay scalar because their rounding depends on the order of additions.
    // Splitting them over lanes would make the result depend on the vector width.
    for (std::uint64_t i = 0; i < s; ++i) sum += p[i];
    const float mean = sum / n;
    float var = 0.0f;
    for (std::uint64_t i = 0; i < s; ++i) var += (p[i] - mean) * (p[i] - mean);
    // Divides by n, not n - 1: for {1, 3} the mean is 2 and the variance 1, so with a tiny eps the
    // values become about -1 and 1.
    var /= n;
    // A constant run has variance 0. A positive eps then keeps the root above zero, and the
    // centred values stay 0.
    const float inv = 1.0f / std::sqrt(var + eps);
    // Without a bias nothing is added, not even 0, which would turn -0.0 into +0.0.
    if (has_bias && bias != nullptr) {
      for_each_lane<V>(s, [&]<class W>(std::uint64_t i) {
        (((W::load(p + i) - W::set(mean)) * W::set(inv)) * W::load(scale + i) + W::load(bias + i))
            .store(q + i);
      });
    } else {
      for_each_lane<V>(s, [&]<class W>(std::uint64_t i) {
        ((W::load(p + i) - W::set(mean)) * W::set(inv) * W::load(scale + i)).store(q + i);
      });
    }
  }
}

// Turns the accumulated sums in y into results in place. The mean multiplies by a reciprocal,
// whereas the last-axis path in reduce_body divides. The two can differ in the last bit, so
// swapping one for the other changes results.
template <class V>
void finish_reduce(bool is_l2, float* y, std::uint64_t m, float count) {
  if (is_l2) {
    for_each_lane<V>(m, [&]<class W>(std::uint64_t i) { sqrt(W::load(y + i)).store(y + i); });
  } else {
    const float inv = 1.0f / count;
    for_each_lane<V>(
        m, [&]<class W>(std::uint64_t i) { (W::load(y + i) * W::set(inv)).store(y + i); });
  }
}

// Has one path for the last axis alone, one for axis 1 of a rank-4 operand, and a general walk for
// the rest. In each of them an output takes its values in the order they lie in x.
template <class V>
void reduce_body(bool is_l2, const Tensor& x, std::span<const std::int64_t> axes,
                 const MutTensor& y) {
  const std::uint64_t m = y.dims.empty() ? 1 : y.numel;
  // The later paths add into y, so it must start at zero.
  fill_values(y.data, m, 0.0f);
  const auto r = static_cast<std::int64_t>(x.dims.size());
  std::array<bool, kMaxAxes> reduced{};
  std::int64_t only = -1;
  // Negative axes count from the end: -1 at rank 4 is axis 3. A repeated axis just sets its flag
  // again, and since axes.size() is then above 1, the general walk handles it.
  for (std::int64_t a : axes) {
    if (a < 0) a += r;
    reduced[static_cast<std::size_t>(a)] = true;
    only = a;
  }
  if (axes.size() == 1 && only == r - 1) {
    const std::uint64_t len = x.dims.back();
    for (std::uint64_t j = 0; j < m; ++j) {
      const float* p = x.data + j * len;
      float sum = 0.0f;
      if (is_l2) {
        for (std::uint64_t i = 0; i < len; ++i) sum += p[i] * p[i];
        y.data[j] = std::sqrt(sum);
      } else {
        for (std::uint64_t i = 0; i < len; ++i) sum += p[i];
        y.data[j] = sum / static_cast<float>(len);
      }
    }
    return;
  }
  if (axes.size() == 1 && only == 1 && r == 4) {
    const std::uint64_t n0 = x.dims[0], c = x.dims[1], hw = std::uint64_t{x.dims[2]} * x.dims[3];
    for (std::uint64_t b = 0; b < n0; ++b) {
      // Whole planes are added channel by channel, so the lanes span separate outputs while each
      // output still sums its channels in rising order.
      float* out = y.data + b * hw;
      for (std::uint64_t ch = 0; ch < c; ++ch) {
        const float* p = x.data + (b * c + ch) * hw;
        if (is_l2) {
          for_each_lane<V>(hw, [&]<class W>(std::uint64_t i) {
            const W v = W::load(p + i);
            (W::load(out + i) + v * v).store(out + i);
          });
        } else {
          for_each_lane<V>(hw, [&]<class W>(std::uint64_t i) {
            (W::load(out + i) + W::load(p + i)).store(out + i);
          });
        }
      }
    }
    return finish_reduce<V>(is_l2, y.data, m, static_cast<float>(c));
  }
  // A kept axis gets its stride in the result, and a reduced one keeps 0, so that its values meet
  // in one output. Reducing axis 1 of {2, 3, 4} gives strides {4, 0, 1} and count 3, and x[1, 2,
  // 3] is added to y[7].
  Strides out_stride{};
  std::uint64_t kept = 1, count = 1;
  for (std::size_t k = x.dims.size(); k-- > 0;) {
    if (reduced[k]) {
      count *= x.dims[k];
    } else {
      out_stride[k] = kept;
      kept *= x.dims[k];
    }
  }
  std::array<std::uint64_t, kMaxAxes> index{};
  std::uint64_t at = 0;
  for (std::uint64_t t = 0; t < x.numel; ++t) {
    const float v = x.data[t];
    y.data[at] += is_l2 ? v * v : v;
    // at follows the index without being recomputed. By the time an axis wraps, its stride has
    // been added index[k] times, so subtracting that product returns at to the axis's start before
    // the carry.
    for (std::size_t k = x.dims.size(); k-- > 0;) {
      at += out_stride[k];
      if (++index[k] < x.dims[k]) break;
      at -= out_stride[k] * index[k];
      index[k] = 0;
    }
  }
  finish_reduce<V>(is_l2, y.data, m, static_cast<float>(count));
}

// cg and cout_g are the input and output channels of one group, and the other counts cover the
// whole tensor. The group count must divide the channels evenly.
struct ConvShape {
  std::uint64_t n, c_in, h_in, w_in, c_out, h_out, w_out, cg, cout_g;
};

ConvShape conv_shape(bool transposed, const Tensor& x, const Tensor& w, const MutTensor& y,
                     const ConvAttrs& a) {
  ConvShape s{};
  s.n = x.dims[0];
  s.c_in = x.dims[1];
  s.h_in = x.dims[2];
  s.w_in = x.dims[3];
  s.h_out = y.dims[2];
  s.w_out = y.dims[3];
  s.cg = s.c_in / a.group;
  // A transposed weight stores output channels per group on axis 1, a forward weight all output
  // channels on axis 0. A forward weight {8, 1, 3, 3} with 8 groups gives cout_g = 1 and c_out =
  // 8.
  s.cout_g = transposed ? w.dims[1] : w.dims[0] / a.group;
  s.c_out = s.cout_g * a.group;
  return s;
}

// Puts the bias in before any product is added, as the start argument of matrix_product does for
// the other forward paths.
void fill_planes(float* y, const ConvShape& s, const float* bias) {
  const std::uint64_t plane = s.h_out * s.w_out;
  for (std::uint64_t b = 0; b < s.n; ++b) {
    for (std::uint64_t oc = 0; oc < s.c_out; ++oc) {
      float* p = y + (b * s.c_out + oc) * plane;
      fill_values(p, plane, bias != nullptr ? bias[oc] : 0.0f);
    }
  }
}

// out[i] += v[i] × w for i < n.
template <class V>
void add_scaled(float* out, const float* v, float w, std::uint64_t n) {
  for_each_lane<V>(n, [&]<class W>(std::uint64_t i) {
    (W::load(out + i) + W::load(v + i) * W::set(w)).store(out + i);
  });
}

// For one output value the contributions arrive in input row, then input column
// order; within an input row each output column is reached by one (column, kw)
// pair, columns rising as kw falls. So walking kw downwards with the columns
// inside keeps every value's order while the inner loop runs along a row.
template <class V>
void conv_transposed(const Tensor& x, const Tensor& w, const float* bias, const MutTensor& y,
                     const ConvAttrs& a, const ConvShape& s) {
  // Unlike the forward paths, sums start from zero here and the bias comes last. Moving it to the
  // front would change the rounding.
  fill_values(y.data, s.n * s.c_out * s.h_out * s.w_out, 0.0f);
  const std::uint64_t kh_n = a.kernel_h, kw_n = a.kernel_w;
  const std::uint64_t plane = s.h_out * s.w_out;
  const auto w_out = static_cast<std::int64_t>(s.w_out);
  const auto sw = static_cast<std::int64_t>(a.stride_w);
  for (std::uint64_t b = 0; b < s.n; ++b) {
    for (std::uint64_t g = 0; g < a.group; ++g) {
      for (std::uint64_t ci = 0; ci < s.cg; ++ci) {
        // The weight's first axis counts input channels across the groups, so it is indexed by ch
        // and not by ci.
        const std::uint64_t ch = g * s.cg + ci;
        const float* xp = x.data + (b * s.c_in + ch) * s.h_in * s.w_in;
        const float* wp = w.data + ch * s.cout_g * kh_n * kw_n;
        float* yp = y.data + (b * s.c_out + g * s.cout_g) * plane;
        for (std::uint64_t ih = 0; ih < s.h_in; ++ih) {
          const float* row = xp + ih * s.w_in;
          for (std::uint64_t kh = 0; kh < kh_n; ++kh) {
            const auto oh =
                static_cast<std::int64_t>(ih * a.stride_h + kh * a.dilation_h) - a.pad_top;
            // Padding crops the result of a transposed convolution: contributions to rows outside
            // it are dropped.
            if (oh < 0 || oh >= static_cast<std::int64_t>(s.h_out)) continue;
            for (std::uint64_t oc = 0; oc < s.cout_g; ++oc) {
              float* out = yp + oc * plane + static_cast<std::uint64_t>(oh) * s.w_out;
              for (std::uint64_t kw = kw_n; kw-- > 0;) {
                const float tap = wp[(oc * kh_n + kh) * kw_n + kw];
                // Output column iw × sw + off for the input columns that land inside.
                const std::int64_t off = static_cast<std::int64_t>(kw * a.dilation_w) - a.pad_left;
                // The smallest iw with iw × sw + off >= 0, a division rounded up. For off = -3 and
                // sw = 2 it is 2, which lands on column 1; with w_out = 8 the last is 5, on column
                // 7.
                const std::int64_t first = off >= 0 ? 0 : (-off + sw - 1) / sw;
                std::int64_t last = static_cast<std::int64_t>(s.w_in) - 1;
                // Must come before the division, which rounds towards zero. With w_out = 4, off =
                // 4 and sw = 2 it would turn -1 into 0 and admit column 4, past the row's end.
                if (w_out - 1 - off < 0) continue;
                if ((w_out - 1 - off) / sw < last) last = (w_out - 1 - off) / sw;
                if (last < first) continue;
                // With stride 1 the outputs are adjacent and fit vectors; a wider stride scatters
                // them.
                if (sw == 1) {
                  add_scaled<V>(out + off + first, row + first, tap,
                                static_cast<std::uint64_t>(last - first + 1));
                } else {
                  for (std::int64_t iw = first; iw <= last; ++iw)
                    out[iw * sw + off] += row[iw] * tap;
                }
              }
            }
          }
        }
      }
    }
  }
  if (bias == nullptr) return;
  for (std::uint64_t b = 0; b < s.n; ++b) {
    for (std::uint64_t oc = 0; oc < s.c_out; ++oc) {
      float* p = y.data + (b * s.c_out + oc) * plane;
      for_each_lane<V>(plane, [&]<class W>(std::uint64_t i) {
        (W::load(p + i) + W::set(bias[oc])).store(p + i);
      });
    }
  }
}

// Per group, Y = bias + W (Cout_g × Cg) · X (Cg × plane): the matrix product's
// order, started from the bias, is the forward sum's order.
template <class V>
void conv_pointwise(const Tensor& x, const Tensor& w, const float* bias, const MutTensor& y,
                    const ConvAttrs& a, const ConvShape& s) {
  // The product takes its right operand's rows to be plane values apart, so this path relies on
  // in_plane being equal to plane.
  const std::uint64_t plane = s.h_out * s.w_out, in_plane = s.h_in * s.w_in;
  for (std::uint64_t b = 0; b < s.n; ++b) {
    for (std::uint64_t g = 0; g < a.group; ++g) {
      const std::uint64_t oc = g * s.cout_g;
      const float* in = x.data + (b * s.c_in + g * s.cg) * in_plane;
      float* out = y.data + (b * s.c_out + oc) * plane;
      // The offset is applied only to a real bias, so that a missing one reaches the product as
      // null and its sums start at zero.
      if (bias == nullptr) {
        matrix_product<V>(w.data + oc * s.cg, in, out, s.cout_g, plane, s.cg);
      } else {
        matrix_product<V>(w.data + oc * s.cg, in, out, s.cout_g, plane, s.cg, bias + oc);
      }
    }
  }
}

// Output channel c reads only input channel c through its own kernel. The loop over taps lies
// outside the loop over columns, so each output receives its products in kernel order while the
// inner loop runs along a row.
template <class V>
void conv_depthwise(const Tensor& x, const Tensor& w, const float* bias, const MutTensor& y,
                    const ConvAttrs& a, const ConvShape& s) {
  fill_planes(y.data, s, bias);
  const auto w_in = static_cast<std::int64_t>(s.w_in);
  const auto sw = static_cast<std::int64_t>(a.stride_w);
  for (std::uint64_t b = 0; b < s.n; ++b) {
    for (std::uint64_t c = 0; c < s.c_in; ++c) {
      const float* in = x.data + (b * s.c_in + c) * s.h_in * s.w_in;
      float* out = y.data + (b * s.c_out + c) * s.h_out * s.w_out;
      const float* taps = w.data + c * a.kernel_h * a.kernel_w;
      for (std::uint64_t oh = 0; oh < s.h_out; ++oh) {
        float* row = out + oh * s.w_out;
        for (std::uint64_t kh = 0; kh < a.kernel_h; ++kh) {
          const auto ih =
              static_cast<std::int64_t>(oh * a.stride_h + kh * a.dilation_h) - a.pad_top;
          // Kernel rows that fall on padding are skipped and add nothing.
          if (ih < 0 || ih >= static_cast<std::int64_t>(s.h_in)) continue;
          const float* src = in + ih * w_in;
          for (std::uint64_t kw = 0; kw < a.kernel_w; ++kw) {
            const float tap = taps[kh * a.kernel_w + kw];
            const std::int64_t off = static_cast<std::int64_t>(kw * a.dilation_w) - a.pad_left;
            // Here off is the input column that output column 0 reads, and column ow reads ow × sw
            // + off. A negative difference means even that one lies past the input, and the
            // division below would round it to 0.
            if (w_in - 1 - off < 0) continue;
            // With a left padding of 1 and stride 1, tap 0 has off = -1, so output column 0 would
            // read padding and the run begins at 1.
            const std::int64_t first = off >= 0 ? 0 : (-off + sw - 1) / sw;
            // The last output column whose input exists: w_in = 5, off = 1 and sw = 2 give 1,
            // which reads column 3. It is then capped to the result's width.
            const std::int64_t reach = (w_in - 1 - off) / sw;
            const std::int64_t last = reach < static_cast<std::int64_t>(s.w_out) - 1
                                          ? reach
                                          : static_cast<std::int64_t>(s.w_out) - 1;
            if (last < first) continue;
            const auto count = static_cast<std::uint64_t>(last - first + 1);
            if (sw == 1) {
              add_scaled<V>(row + first, src + off + first, tap, count);
            } else {
              for (std::int64_t ow = first; ow <= last; ++ow) row[ow] += src[off + ow * sw] * tap;
            }
          }
        }
      }
    }
  }
}

// Lays the input out as a matrix with one row per weight of a filter and one column per output
// position, then multiplies the filters by it. With 2 channels per group, a 3×3 kernel and a 4×4
// result, that is 18 rows of 16 values, or 288 floats of scratch. The matrix is rebuilt for each
// batch and group.
template <class V>
void conv_general(const Tensor& x, const Tensor& w, const float* bias, const MutTensor& y,
                  const ConvAttrs& a, const ConvShape& s, std::vector<float>& scratch) {
  const std::uint64_t k_len = s.cg * a.kernel_h * a.kernel_w;
  const std::uint64_t plane = s.h_out * s.w_out;
  // Growing may move the buffer, so the pointer is taken afterwards.
  grow(scratch, k_len * plane);
  float* col = scratch.data();
  for (std::uint64_t b = 0; b < s.n; ++b) {
    for (std::uint64_t g = 0; g < a.group; ++g) {
      for (std::uint64_t ci = 0; ci < s.cg; ++ci) {
        const float* in = x.data + (b * s.c_in + g * s.cg + ci) * s.h_in * s.w_in;
        for (std::uint64_t kh = 0; kh < a.kernel_h; ++kh) {
          for (std::uint64_t kw = 0; kw < a.kernel_w; ++kw) {
            // Rows run over channel, kernel row and kernel column, the order of the weights within
            // a filter, so filters can be used as they are.
            float* row = col + ((ci * a.kernel_h + kh) * a.kernel_w + kw) * plane;
            for (std::uint64_t oh = 0; oh < s.h_out; ++oh) {
              const auto ih =
                  static_cast<std::int64_t>(oh * a.stride_h + kh * a.dilation_h) - a.pad_top;
              for (std::uint64_t ow = 0; ow < s.w_out; ++ow) {
                const auto iw =
                    static_cast<std::int64_t>(ow * a.stride_w + kw * a.dilation_w) - a.pad_left;
                // Positions on padding can be negative, hence the signed arithmetic. They store 0
                // explicitly, since the scratch still holds values from earlier use.
                const bool inside = ih >= 0 && ih < static_cast<std::int64_t>(s.h_in) && iw >= 0 &&
                                    iw < static_cast<std::int64_t>(s.w_in);
                row[oh * s.w_out + ow] =
                    inside ? in[ih * static_cast<std::int64_t>(s.w_in) + iw] : 0.0f;
              }
            }
          }
        }
      }
      const std::uint64_t oc = g * s.cout_g;
      matrix_product<V>(w.data + oc * k_len, col, y.data + (b * s.c_out + oc) * plane, s.cout_g,
                        plane, k_len, bias != nullptr ? bias + oc : nullptr);
    }
  }
}

template <class V>
void conv2d_body(bool transposed, const Tensor& x, const Tensor& w, const float* bias,
                 const MutTensor& y, const ConvAttrs& a, std::vector<float>& scratch) {
  // Output height and width come from y's shape and are not derived again from the stride and
  // padding.
  const ConvShape s = conv_shape(transposed, x, w, y, a);
  switch (conv_strategy(transposed, x.dims, w.dims, a)) {
    case ConvStrategy::Transposed:
      return conv_transposed<V>(x, w, bias, y, a, s);
    case ConvStrategy::Pointwise:
      return conv_pointwise<V>(x, w, bias, y, a, s);
    case ConvStrategy::Depthwise:
      return conv_depthwise<V>(x, w, bias, y, a, s);
    case ConvStrategy::General:
      return conv_general<V>(x, w, bias, y, a, s, scratch);
  }
}

// Handles each direction in turn. The input's share of the gates does not depend on the state, so
// it is computed for all steps in one product, and only the state's share is computed step by
// step. Rows of 3h values hold the update gate's part first, then the reset gate's, then the
// candidate's.
template <class V>
void gru_body(const GruArgs& g, std::vector<float>& scratch) {
  const std::uint64_t steps = g.x.dims[0], batch = g.x.dims[1], in = g.x.dims[2];
  const std::uint64_t h = g.hidden_size, gates = 3 * h;
  const std::uint64_t dirs = g.direction == 2 ? 2 : 1;
  // The length must cover the regions laid out below. With one step, one batch, 2 inputs and h =
  // 4, gates is 12 and they take 24 + 48 + 12 + 4 + 12 + 12 + 4 + 4 = 120 floats.
  grow(scratch, gru_scratch_len(steps, batch, in, h));
  float* const w_region = scratch.data();
  float* const r_region = w_region + gates * in;
  float* const xp = r_region + gates * h;
  float* const state = xp + steps * batch * gates;
  float* const hp = state + batch * h;
  float* const bsum = hp + batch * gates;
  float* const z = bsum + gates;
  float* const rg = z + batch * h;
  for (std::uint64_t d = 0; d < dirs; ++d) {
    // Direction 1 runs backwards, and 2 runs forwards and then backwards.
    const bool reversed = g.direction == 1 || (g.direction == 2 && d == 1);
    const float* wt = w_region;
    const float* rt = r_region;
    // Packed weights are already transposed. Otherwise they are transposed into scratch for each
    // direction, so that a row of inputs times the matrix yields a row of gates.
    if (g.packed != nullptr) {
      wt = g.packed->w_t.data() + d * gates * in;
      rt = g.packed->r_t.data() + d * gates * h;
    } else {
      for (std::uint64_t k = 0; k < gates; ++k) {
        for (std::uint64_t i = 0; i < in; ++i)
          w_region[i * gates + k] = g.w[(d * gates + k) * in + i];
        for (std::uint64_t j = 0; j < h; ++j)
          r_region[j * gates + k] = g.r[(d * gates + k) * h + j];
      }
    }
    // Each direction has 2 × gates biases, the input's before the recurrent ones.
    const float* wb = g.b != nullptr ? g.b + d * 2 * gates : nullptr;
    const float* rb = wb != nullptr ? wb + gates : nullptr;
    // Only the update and reset gates read this sum; the candidate uses the two biases separately.
    for (std::uint64_t k = 0; k < gates; ++k) bsum[k] = wb != nullptr ? wb[k] + rb[k] : 0.0f;
    matrix_product<V>(g.x.data, wt, xp, steps * batch, gates, in);
    if (g.initial_h != nullptr) {
      std::memcpy(state, g.initial_h + d * batch * h, batch * h * sizeof(float));
    } else {
      fill_values(state, batch * h, 0.0f);
    }
    for (std::uint64_t s = 0; s < steps; ++s) {
      // A backward pass reads time from the end but also stores its output at t, so the output
      // stays in the input's time order.
      const std::uint64_t t = reversed ? steps - 1 - s : s;
      // Must finish for the whole batch before the loop below overwrites the state.
      matrix_product<V>(state, rt, hp, batch, gates, h);
      for (std::uint64_t b = 0; b < batch; ++b) {
        const float* x = xp + (t * batch + b) * gates;
        const float* hh = hp + b * gates;
        float* zb = z + b * h;
        float* rb_gate = rg + b * h;
        float* hb = state + b * h;
        // Both gates are complete before the state changes. The second loop may then update hb in
        // place, because lane j reads only its own old value.
        for_each_lane<V>(h, [&]<class W>(std::uint64_t j) {
          sigmoid((W::load(x + j) + W::load(hh + j)) + W::load(bsum + j)).store(zb + j);
          sigmoid((W::load(x + h + j) + W::load(hh + h + j)) + W::load(bsum + h + j))
              .store(rb_gate + j);
        });
        for_each_lane<V>(h, [&]<class W>(std::uint64_t j) {
          const std::uint64_t m = 2 * h + j;
          const W r = W::load(rb_gate + j);
          W pre;
          if (wb != nullptr && g.linear_before_reset) {
            pre = (W::load(hh + m) + W::load(rb + m)) * r + (W::load(x + m) + W::load(wb + m));
          } else if (wb != nullptr) {
            pre = (W::load(wb + m) + W::load(rb + m)) + (r * W::load(hh + m) + W::load(x + m));
          } else {
            pre = r * W::load(hh + m) + W::load(x + m);
          }
          const W n = tanh_of(pre);
          // Blends old state and candidate: with zz = 0.75, an old value of 0.5 and a candidate of
          // -0.5 give 0.375 - 0.125 = 0.25.
          const W zz = W::load(zb + j);
          (zz * W::load(hb + j) + (W::set(1.0f) - zz) * n).store(hb + j);
        });
      }
      // The output is ordered by step, direction, batch and unit, so with two directions step 1 of
      // the backward pass is block 3.
      if (g.y != nullptr) {
        std::memcpy(g.y + (t * dirs + d) * batch * h, state, batch * h * sizeof(float));
      }
    }
    // This is the state after the last step processed, which for a backward pass is time 0.
    if (g.y_h != nullptr) std::memcpy(g.y_h + d * batch * h, state, batch * h * sizeof(float));
  }
}

}  // namespace
}  // namespace sonvex_infer::ops::detail
