/*
 * Copies, rearranges and resamples row-major float tensors. Most routines build strides, which
 * turn a multi-index into an offset, and let advance step that index while whole rows are moved at
 * a time. They test little themselves and rely on shapes and attributes that check_operator has
 * accepted; plan_slice serves both that check and slice. resize_linear works in buffers the caller
 * keeps, which grow on demand and are never shrunk here.
 */
#include "sonvex-infer/ops/data_movement.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonvex_infer::ops {
namespace {

// Dims {2, 3, 4} give strides {12, 4, 1}; entries past the rank stay 0.
Strides row_major_strides(Dims dims) {
  Strides s{};
  std::uint64_t step = 1;
  for (std::size_t k = dims.size(); k-- > 0;) {
    if (k < kMaxAxes) s[k] = step;
    step *= dims[k];
  }
  return s;
}

void copy_values(const float* from, std::uint64_t n, float* to) {
  // memcpy needs valid pointers even for zero bytes, so empty copies are skipped. The two ranges
  // must not overlap.
  if (n != 0) std::memcpy(to, from, n * sizeof(float));
}

// Advances a multi-index over axes [0, axes) of sizes, the last fastest.
template <class Sizes>
void advance(std::array<std::uint64_t, kMaxAxes>& index, const Sizes& sizes, std::size_t axes) {
  for (std::size_t k = axes; k-- > 0;) {
    // With sizes {2, 3}, (0, 2) is followed by (1, 0), and the last position (1, 2) wraps back to
    // (0, 0).
    if (++index[k] < static_cast<std::uint64_t>(sizes[k])) return;
    index[k] = 0;
  }
}

}  // namespace

void grow(std::vector<float>& buffer, std::size_t n) {
  if (buffer.size() < n) buffer.resize(n, 0.0f);
}

// A stride of 0 repeats the same values along an axis. Operand {4, 1, 5} at rank 4 gives {0, 5, 0,
// 1}. The rank may not be smaller than the operand's, or the subtraction below wraps.
Strides broadcast_strides(Dims operand, std::size_t rank) {
  Strides out{};
  const std::size_t n = operand.size();
  const Strides own = row_major_strides(operand);
  for (std::size_t j = rank - n; j < rank; ++j) {
    const std::size_t k = j - (rank - n);
    out[j] = operand[k] == 1 ? 0 : own[k];
  }
  return out;
}

// Like broadcast_strides, but the last two axes, which hold the matrix, are left out of the
// result. Operand {4, 1, 2, 5} with three batch axes gives {0, 10, 0}: ten values per matrix, and
// no movement along the axis of size 1.
Strides batch_strides(Dims operand, std::size_t batch_axes) {
  Strides out{};
  const std::size_t n = operand.size() > 2 ? operand.size() - 2 : 0;
  const Strides own = row_major_strides(operand);
  for (std::size_t j = batch_axes - n; j < batch_axes; ++j) {
    const std::size_t k = j - (batch_axes - n);
    out[j] = operand[k] == 1 ? 0 : own[k];
  }
  return out;
}

void transpose(const Tensor& x, std::span<const std::int64_t> perm, float* y) {
  const std::size_t r = x.dims.size();
  if (r == 0) {
    y[0] = x.data[0];
    return;
  }
  if (x.numel == 0) return;
  const Strides own = row_major_strides(x.dims);
  std::array<std::uint64_t, kMaxAxes> size{}, stride{};
  // Result axis k walks along axis perm[k] of x. For x {2, 3} and perm {1, 0}, the sizes are {3,
  // 2} and the strides {1, 3}, so the first row reads x[0] and x[3], the second x[1] and x[4].
  for (std::size_t k = 0; k < r; ++k) {
    size[k] = x.dims[static_cast<std::size_t>(perm[k])];
    stride[k] = own[static_cast<std::size_t>(perm[k])];
  }
  const std::uint64_t row = size[r - 1], step = stride[r - 1];
  std::array<std::uint64_t, kMaxAxes> index{};
  for (std::uint64_t t = 0; t < x.numel; t += row) {
    std::uint64_t from = 0;
    for (std::size_t k = 0; k + 1 < r; ++k) from += index[k] * stride[k];
    for (std::uint64_t j = 0; j < row; ++j) y[t + j] = x.data[from + j * step];
    advance(index, size, r - 1);
  }
}

void concat(std::span<const Tensor> inputs, std::int64_t axis, const MutTensor& y) {
  if (inputs.empty()) return;
  const auto a = static_cast<std::size_t>(axis);
  const std::uint64_t inner = dims_product(y.dims, a + 1, y.dims.size());
  const std::uint64_t outer = dims_product(y.dims, 0, a);
  const std::uint64_t d = y.dims[a];
  for (std::uint64_t j = 0; j < outer; ++j) {
    std::uint64_t at = 0;
    for (const Tensor& q : inputs) {
      const std::uint64_t h = q.dims[a];
      // With y {2, 5} and operands 2 and 3 wide along axis 1, the second operand's row 1 is read
      // from offset 3 and written at 5 + 2 = 7.
      copy_values(q.data + j * h * inner, h * inner, y.data + (j * d + at) * inner);
      at += h;
    }
  }
}

// attrs holds a count and then axis, start, end and step for each entry. Axes that no entry names
// are taken whole, and a later entry for the same axis replaces the earlier one.
bool plan_slice(Dims x, std::span<const std::int64_t> attrs, SliceWalk& walk) {
  if (x.empty() || x.size() > kMaxAxes || attrs.empty() || attrs[0] < 0) return false;
  const auto n_specs = static_cast<std::uint64_t>(attrs[0]);
  // Dividing the length instead of multiplying the count keeps a huge count from overflowing.
  if (n_specs > (attrs.size() - 1) / 4) return false;
  for (std::size_t k = 0; k < kMaxAxes; ++k) {
    walk.start[k] = 0;
    walk.step[k] = 1;
    walk.size[k] = k < x.size() ? x[k] : 1;
  }
  for (std::uint64_t s = 0; s < n_specs; ++s) {
    const std::int64_t axis = attrs[1 + 4 * s], start = attrs[2 + 4 * s];
    const std::int64_t end = attrs[3 + 4 * s], step = attrs[4 + 4 * s];
    if (axis < 0 || axis >= static_cast<std::int64_t>(kMaxAxes)) return false;
    Int128 size = 0;
    if (step > 0) {
      // Rounds up to count the positions before end: start 1, end 8, step 3 gives (8 - 1 + 2) / 3
      // = 3, namely 1, 4 and 7. The sum is taken in 128 bits because the attributes may lie at
      // either end of the 64-bit range.
      size = (static_cast<Int128>(end) - start + step - 1) / step;
    } else if (step < 0) {
      // The same count downwards: start 7, end 1, step -3 gives 8 / 3 = 2, namely 7 and 4; end
      // itself is excluded.
      size = (static_cast<Int128>(start) - end - step - 1) / -static_cast<Int128>(step);
    } else if (start != 0 || end != 0) {
      return false;
    }
    const auto k = static_cast<std::size_t>(axis);
    walk.start[k] = start;
    walk.step[k] = step;
    walk.size[k] = size < 0 ? 0 : static_cast<std::int64_t>(std::min<Int128>(size, INT64_MAX));
  }
  // Every position read must lie inside X.
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (walk.size[k] == 0) continue;
    const Int128 first = walk.start[k];
    // Positions move in one direction, so testing the first and the last covers those between. A
    // negative start is not counted from the end and fails here.
    const Int128 last = first + static_cast<Int128>(walk.size[k] - 1) * walk.step[k];
    if (first < 0 || first >= x[k] || last < 0 || last >= x[k]) return false;
  }
  return true;
}

void slice(const Tensor& x, std::span<const std::int64_t> attrs, const MutTensor& y) {
  if (y.numel == 0) return;
  SliceWalk w;
  if (!plan_slice(x.dims, attrs, w)) return;
  const std::size_t r = x.dims.size();
  const Strides stride = row_major_strides(x.dims);
  std::array<std::uint64_t, kMaxAxes> index{};
  auto source = [&](std::size_t axes) {
    std::int64_t from = 0;
    for (std::size_t k = 0; k < axes; ++k) {
      // Signed arithmetic, since a negative step walks backwards through x.
      from += (static_cast<std::int64_t>(index[k]) * w.step[k] + w.start[k]) *
              static_cast<std::int64_t>(stride[k]);
    }
    return from;
  };
  // A last axis read with step 1 is contiguous, so whole rows can be copied; other steps go value
  // by value.
  if (w.step[r - 1] == 1) {
    const auto row = static_cast<std::uint64_t>(w.size[r - 1]);
    if (row == 0 || row > y.numel) return;
    const std::uint64_t rows = y.numel / row;
    for (std::uint64_t t = 0; t < rows; ++t) {
      const std::int64_t from = source(r - 1) + w.start[r - 1];
      copy_values(x.data + from, row, y.data + t * row);
      advance(index, w.size, r - 1);
    }
    return;
  }
  for (std::uint64_t t = 0; t < y.numel; ++t) {
    y.data[t] = x.data[source(r)];
    advance(index, w.size, r);
  }
}

void pad(const Tensor& x, std::span<const std::int64_t> attrs, float value, const MutTensor& y) {
  // Fills the whole result first; the rows of x then overwrite their part and leave the border.
  std::fill(y.data, y.data + y.numel, value);
  if (x.numel == 0) return;
  const std::size_t r = x.dims.size();
  const Strides ys = row_major_strides(y.dims);
  const std::uint64_t row = x.dims[r - 1];
  std::array<std::uint64_t, kMaxAxes> index{};
  for (std::uint64_t t = 0; t < x.numel; t += row) {
    // For x {2, 3} placed at offsets {1, 2} in y {4, 6}, the rows land at 2 + 1 × 6 = 8 and at 14.
    std::uint64_t to = static_cast<std::uint64_t>(attrs[r - 1]);
    for (std::size_t k = 0; k + 1 < r; ++k) {
      to += (index[k] + static_cast<std::uint64_t>(attrs[k])) * ys[k];
    }
    copy_values(x.data + t, row, y.data + to);
    advance(index, x.dims, r - 1);
  }
}

void expand(const Tensor& x, const MutTensor& y) {
  if (y.dims.empty()) {
    y.data[0] = x.data[0];
    return;
  }
  // Equal counts mean nothing is repeated. This also takes operands with more axes than y, for
  // which broadcast_strides could not be called.
  if (x.numel == y.numel) {
    copy_values(x.data, x.numel, y.data);
    return;
  }
  const std::size_t r = y.dims.size();
  const std::uint64_t row = y.dims[r - 1];
  if (row == 0) return;
  const Strides s = broadcast_strides(x.dims, r);
  std::array<std::uint64_t, kMaxAxes> index{};
  for (std::uint64_t t = 0; t + row <= y.numel; t += row) {
    std::uint64_t from = 0;
    for (std::size_t k = 0; k + 1 < r; ++k) from += index[k] * s[k];
    // The last stride is 0 when that axis of x has size 1 or is absent, and then one value fills
    // the row: x {3, 1} into y {3, 4} writes each value four times.
    if (s[r - 1] == 1) {
      copy_values(x.data + from, row, y.data + t);
    } else {
      std::fill(y.data + t, y.data + t + row, x.data[from]);
    }
    advance(index, y.dims, r - 1);
  }
}

void gather(const Tensor& x, std::int64_t axis, std::span<const std::int64_t> indices,
            const MutTensor& y) {
  const auto rank = static_cast<std::int64_t>(x.dims.size());
  const auto a = static_cast<std::size_t>(axis < 0 ? axis + rank : axis);
  const std::uint64_t inner = dims_product(x.dims, a + 1, x.dims.size());
  const std::uint64_t outer = dims_product(x.dims, 0, a);
  const std::int64_t d = x.dims[a];
  float* to = y.data;
  for (std::uint64_t j = 0; j < outer; ++j) {
    for (std::int64_t index : indices) {
      if (index < 0) index += d;
      // For x {2, 4, 3} and axis 1, index -1 becomes 3, and in the second outer block it reads
      // from (3 + 4) × 3 = 21.
      copy_values(x.data + (static_cast<std::uint64_t>(index) + j * d) * inner, inner, to);
      to += inner;
    }
  }
}

void resize_linear(const Tensor& x, const MutTensor& y, std::vector<float>& scratch_a,
                   std::vector<float>& scratch_b, ResizeTables& tables) {
  const std::size_t r = x.dims.size();
  std::array<std::size_t, kMaxAxes> changed{};
  std::size_t n_changed = 0;
  std::uint64_t bound = 1;
  for (std::size_t k = 0; k < r; ++k) {
    if (x.dims[k] != y.dims[k]) changed[n_changed++] = k;
    bound *= std::max(x.dims[k], y.dims[k]);
  }
  if (n_changed == 0) {
    copy_values(x.data, x.numel, y.data);
    return;
  }
  grow(scratch_a, bound);
  grow(scratch_b, bound);
  std::array<std::uint64_t, kMaxAxes> shape{};
  for (std::size_t k = 0; k < r; ++k) shape[k] = x.dims[k];
  const float* from = x.data;
  for (std::size_t i = 0; i < n_changed; ++i) {
    const std::size_t axis = changed[i];
    // The last pass writes into y. Earlier ones alternate between the buffers, so a pass never
    // writes over the values it is reading.
    float* to = i + 1 == n_changed ? y.data : (i % 2 == 0 ? scratch_a.data() : scratch_b.data());
    const std::uint64_t n_in = shape[axis], n_out = y.dims[axis];
    std::uint64_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < axis; ++k) outer *= shape[k];
    for (std::size_t k = axis + 1; k < r; ++k) inner *= shape[k];
    if (tables.w.size() < n_out) {
      tables.i0.resize(n_out);
      tables.i1.resize(n_out);
      tables.w.resize(n_out);
    }
    const float scale = static_cast<float>(n_in) / static_cast<float>(n_out);
    const auto last = static_cast<std::int64_t>(n_in) - 1;
    for (std::uint64_t o = 0; o < n_out; ++o) {
      // Lines up the centres of the samples. From 2 to 4 values, scale is 0.5 and c is -0.25,
      // 0.25, 0.75 and 1.25.
      const float c = (static_cast<float>(o) + 0.5f) * scale - 0.5f;
      const float fl = std::floor(c);
      std::int64_t f = 0;
      if (std::isnan(fl)) {
        f = 0;
      } else if (fl >= 9.2233720368547758e18f) {
        f = INT64_MAX;
      } else if (fl < -9.2233720368547758e18f) {
        f = INT64_MIN;
      } else {
        f = static_cast<std::int64_t>(fl);
      }
      // In the 2 to 4 case, i0 is 0, 0, 0, 1 and i1 is 0, 1, 1, 1. At both ends the two indices
      // coincide, so the weight has no effect and the edge value is repeated.
      tables.i0[o] = std::clamp<std::int64_t>(f, 0, last);
      tables.i1[o] = std::clamp<std::int64_t>(f == INT64_MAX ? f : f + 1, 0, last);
      tables.w[o] = c - static_cast<float>(f);
    }
    for (std::uint64_t j = 0; j < outer; ++j) {
      const float* src = from + j * n_in * inner;
      float* dst = to + j * n_out * inner;
      for (std::uint64_t o = 0; o < n_out; ++o) {
        const float* x0 = src + static_cast<std::uint64_t>(tables.i0[o]) * inner;
        const float* x1 = src + static_cast<std::uint64_t>(tables.i1[o]) * inner;
        const float w = tables.w[o];
        for (std::uint64_t q = 0; q < inner; ++q) dst[o * inner + q] = x0[q] + (x1[q] - x0[q]) * w;
      }
    }
    // Later passes must see the new size, because their outer and inner products are taken from
    // shape.
    shape[axis] = n_out;
    from = to;
  }
}

}  // namespace sonvex_infer::ops
