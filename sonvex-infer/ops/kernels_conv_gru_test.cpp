/*
 * Holds the convolution and GRU kernels to slow loops that spell out the expected arithmetic.
 * Convolution results are compared bit for bit with a direct sum, so the helpers fix the order of
 * the additions as well as the values. The GRU is compared with a double-precision reference
 * within a tolerance, while its packed and unpacked weights must agree exactly. The dimensions and
 * attributes of a case are written by hand and have to fit together, because the helpers index by
 * them without checks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sonvex-infer/ops/kernel_testing.hpp"
#include "sonvex-infer/ops/kernels.hpp"

namespace sonvex_infer::ops {
namespace {

using testing::both_builds;
using testing::Owned;
using testing::random_values;
using testing::same_bits;
using Values = std::vector<float>;
using Dims4 = std::vector<std::uint32_t>;

// Height comes before width, and the pads run top, left, bottom, right. A row such as attrs(3, 3,
// 1, 2, 0, 1, 0, 1, 16) thus has stride 1 down, stride 2 across and padding on the left and right
// alone.
ConvAttrs attrs(std::uint64_t kh, std::uint64_t kw, std::uint64_t sh, std::uint64_t sw,
                std::int32_t pt, std::int32_t pl, std::int32_t pb, std::int32_t pr,
                std::uint64_t group) {
  ConvAttrs a;
  a.kernel_h = kh;
  a.kernel_w = kw;
  a.stride_h = sh;
  a.stride_w = sw;
  a.pad_top = pt;
  a.pad_left = pl;
  a.pad_bottom = pb;
  a.pad_right = pr;
  a.group = group;
  return a;
}

// The forward sum written out: from the bias, taps in ci, kh, kw order.
Values direct_conv(const Owned& x, const Owned& w, const Values* bias, const Dims4& y_dims,
                   const ConvAttrs& a) {
  // Signed sizes, since a tap that falls in the top or left padding gets a negative coordinate and
  // has to compare as less than 0.
  const std::int64_t n = x.dims[0], c_in = x.dims[1], h_in = x.dims[2], w_in = x.dims[3];
  const std::int64_t c_out = w.dims[0], cg = c_in / a.group, cout_g = c_out / a.group;
  const std::int64_t kh_n = a.kernel_h, kw_n = a.kernel_w, h_out = y_dims[2], w_out = y_dims[3];
  Values y(n * c_out * h_out * w_out);
  for (std::int64_t b = 0; b < n; ++b) {
    for (std::int64_t oc = 0; oc < c_out; ++oc) {
      // Output channels are split evenly over the groups. With 48 channels in 2 groups cout_g is
      // 24, so channel 30 belongs to group 1 and reads input channels 24 to 47.
      const std::int64_t g = oc / cout_g;
      for (std::int64_t oh = 0; oh < h_out; ++oh) {
        for (std::int64_t ow = 0; ow < w_out; ++ow) {
          float acc = bias != nullptr ? (*bias)[oc] : 0.0f;
          for (std::int64_t ci = 0; ci < cg; ++ci) {
            for (std::int64_t kh = 0; kh < kh_n; ++kh) {
              for (std::int64_t kw = 0; kw < kw_n; ++kw) {
                const std::int64_t ih = oh * std::int64_t(a.stride_h) + kh - a.pad_top;
                const std::int64_t iw = ow * std::int64_t(a.stride_w) + kw - a.pad_left;
                // Padding adds no term at all. In the stride-two case with pad 1 and input width
                // 141, ow 0 with kw 0 gives iw -1, and ow 70 with kw 2 gives 141; both are
                // skipped.
                if (ih < 0 || ih >= h_in || iw < 0 || iw >= w_in) continue;
                // The product is a float of its own before it is added. One fused rounding could
                // differ in the last bit, which a bitwise comparison would report.
                const float p = w.values[((oc * cg + ci) * kh_n + kh) * kw_n + kw] *
                                x.values[((b * c_in + g * cg + ci) * h_in + ih) * w_in + iw];
                acc += p;
              }
            }
          }
          y[((b * c_out + oc) * h_out + oh) * w_out + ow] = acc;
        }
      }
    }
  }
  return y;
}

// One row of a convolution table: input, weight and output dimensions, the attributes, and the
// strategy that the forward test expects conv_strategy to choose.
struct ConvCase {
  const char* name;
  Dims4 x, w, y;
  ConvAttrs a;
  ConvStrategy strategy;
};

// Each output size is (input + pads - kernel) / stride + 1, rounded down: width 141 with pads 1
// and 1, kernel 3 and stride 2 gives 71. The last row has a 1x1 kernel like the first, but its
// padding takes it to the General strategy. That row is also read by its index below, so new rows
// belong after it.
const ConvCase kForward[] = {
    {"PointwiseTwoGroups",
     {1, 48, 1, 36},
     {48, 24, 1, 1},
     {1, 48, 1, 36},
     attrs(1, 1, 1, 1, 0, 0, 0, 0, 2),
     ConvStrategy::Pointwise},
    {"DepthwiseStrideTwoPadOne",
     {1, 16, 3, 141},
     {16, 1, 3, 3},
     {1, 16, 1, 71},
     attrs(3, 3, 1, 2, 0, 1, 0, 1, 16),
     ConvStrategy::Depthwise},
    {"DepthwiseUnitStride",
     {1, 8, 4, 40},
     {8, 1, 2, 3},
     {1, 8, 3, 40},
     attrs(2, 3, 1, 1, 0, 1, 0, 1, 8),
     ConvStrategy::Depthwise},
    {"GeneralThreeByThree",
     {1, 3, 6, 7},
     {4, 3, 3, 3},
     {1, 4, 4, 5},
     attrs(3, 3, 1, 1, 0, 0, 0, 0, 1),
     ConvStrategy::General},
    {"GeneralPaddedPointwise",
     {2, 2, 3, 4},
     {3, 2, 1, 1},
     {2, 3, 5, 6},
     attrs(1, 1, 1, 1, 1, 1, 1, 1, 1),
     ConvStrategy::General},
};

TEST(Conv2d, EachForwardStrategyMatchesTheDirectSumBitForBit) {
  for (const ConvCase& c : kForward) {
    SCOPED_TRACE(c.name);
    const Owned x(c.x, random_values(element_count(c.x), -2, 2, 31));
    const Owned w(c.w, random_values(element_count(c.w), -1, 1, 32));
    const Values bias = random_values(c.w[0], -1, 1, 33);
    // Checked before the values, so that a row cannot pass by way of another strategy than the one
    // it is named for.
    ASSERT_EQ(conv_strategy(false, c.x, c.w, c.a), c.strategy);
    // Lives outside the lambda, so a later run meets whatever an earlier one left in it; the
    // output, in contrast, is made afresh inside.
    std::vector<float> scratch;
    const Values y = both_builds([&] {
      Owned out(c.y);
      conv2d(false, x.in(), w.in(), bias.data(), out.out(), c.a, scratch);
      return out.values;
    });
    EXPECT_TRUE(same_bits(y, direct_conv(x, w, &bias, c.y, c.a)));
  }
}

TEST(Conv2d, PaddedPositionsOfThePaddedPointwiseHoldTheBias) {
  // Index 4 is GeneralPaddedPointwise, with output {2, 3, 5, 6}.
  const ConvCase& c = kForward[4];
  const Owned x(c.x, random_values(element_count(c.x)));
  const Owned w(c.w, random_values(element_count(c.w)));
  const Values bias{0.5f, -1.5f, 2.5f};
  std::vector<float> scratch;
  Owned y(c.y);
  conv2d(false, x.in(), w.in(), bias.data(), y.out(), c.a, scratch);
  // Row 0 and column 0 of every plane lie in the padding.
  for (std::size_t oc = 0; oc < 3; ++oc) {
    // A plane holds 5 * 6 = 30 values. Offsets 0 and 3 are row 0, columns 0 and 3; the single tap
    // of each reads input row -1, so nothing is added to the bias and exact equality holds.
    EXPECT_EQ(y.values[oc * 30], bias[oc]);
    EXPECT_EQ(y.values[oc * 30 + 3], bias[oc]);
  }
}

// Contributions in b, g, ci, ih, iw, kh, kw, oc order from 0, then the bias.
Values direct_transposed(const Owned& x, const Owned& w, const Values& bias, const Dims4& y_dims,
                         const ConvAttrs& a) {
  // Handles a batch of one: neither the loops nor the size of y has a batch index. The weight is
  // laid out by input channel first, then output channel within the group, the reverse of the
  // forward case.
  const std::int64_t c_in = x.dims[1], h_in = x.dims[2], w_in = x.dims[3];
  const std::int64_t cout_g = w.dims[1], cg = c_in / a.group, c_out = cout_g * a.group;
  const std::int64_t h_out = y_dims[2], w_out = y_dims[3];
  Values y(c_out * h_out * w_out, 0.0f);
  for (std::int64_t ch = 0; ch < c_in; ++ch) {
    // In the Grouped case cg is 2 and cout_g is 3, so input channel 2 falls in group 1 and
    // scatters into output channels 3 to 5.
    const std::int64_t g = ch / cg;
    for (std::int64_t ih = 0; ih < h_in; ++ih) {
      for (std::int64_t iw = 0; iw < w_in; ++iw) {
        for (std::int64_t kh = 0; kh < std::int64_t(a.kernel_h); ++kh) {
          // An input row spreads over kernel_h output rows starting at ih * stride_h - pad_top.
          // With pad 1, input row 0 and kernel row 0 land on -1 and are dropped, which is how
          // padding crops a transposed result.
          const std::int64_t oh = ih * a.stride_h + kh - a.pad_top;
          if (oh < 0 || oh >= h_out) continue;
          for (std::int64_t kw = 0; kw < std::int64_t(a.kernel_w); ++kw) {
            const std::int64_t ow = iw * a.stride_w + kw - a.pad_left;
            if (ow < 0 || ow >= w_out) continue;
            for (std::int64_t oc = 0; oc < cout_g; ++oc) {
              const float p = w.values[((ch * cout_g + oc) * a.kernel_h + kh) * a.kernel_w + kw] *
                              x.values[(ch * h_in + ih) * w_in + iw];
              y[((g * cout_g + oc) * h_out + oh) * w_out + ow] += p;
            }
          }
        }
      }
    }
  }
  // The bias goes in after the whole scatter. Starting from it would round the partial sums
  // differently and break the bitwise match.
  for (std::int64_t oc = 0; oc < c_out; ++oc) {
    for (std::int64_t i = 0; i < h_out * w_out; ++i) y[oc * h_out * w_out + i] += bias[oc];
  }
  return y;
}

TEST(Conv2d, TransposedScatterMatchesItsOrderAndLeavesUnreachedColumnsAtTheBias) {
  // Without output padding a size is (input - 1) * stride + kernel - pads. The first case gives 3
  // * 2 + 3 = 9 and asks for 10, the second gives 78 + 3 - 2 = 79 and asks for 80; the others need
  // no extra column.
  const ConvCase cases[] = {
      {"StrideTwoOutputPadding",
       {1, 2, 1, 4},
       {2, 1, 1, 3},
       {1, 2, 1, 10},
       attrs(1, 3, 1, 2, 0, 0, 0, 0, 2),
       ConvStrategy::Transposed},
      {"ModelUpsampling",
       {1, 72, 2, 40},
       {72, 1, 2, 3},
       {1, 72, 3, 80},
       attrs(2, 3, 1, 2, 0, 1, 0, 1, 72),
       ConvStrategy::Transposed},
      {"CroppedRows",
       {1, 24, 2, 36},
       {24, 1, 2, 3},
       {1, 24, 1, 36},
       attrs(2, 3, 1, 1, 1, 1, 1, 1, 24),
       ConvStrategy::Transposed},
      {"Grouped",
       {1, 4, 3, 3},
       {4, 3, 2, 2},
       {1, 6, 4, 4},
       attrs(2, 2, 1, 1, 0, 0, 0, 0, 2),
       ConvStrategy::Transposed},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Owned x(c.x, random_values(element_count(c.x), -2, 2, 41));
    const Owned w(c.w, random_values(element_count(c.w), -1, 1, 42));
    const Values bias = random_values(c.y[1], -1, 1, 43);
    std::vector<float> scratch;
    const Values y = both_builds([&] {
      Owned out(c.y);
      conv2d(true, x.in(), w.in(), bias.data(), out.out(), c.a, scratch);
      return out.values;
    });
    EXPECT_TRUE(same_bits(y, direct_transposed(x, w, bias, c.y, c.a)));
    // Width 10 singles out the first case. Its last input column 3 reaches output columns 6 to 8,
    // so column 9 stays at 0 until the bias is added.
    if (c.y[3] == 10) {
      for (std::size_t oc = 0; oc < 2; ++oc) EXPECT_EQ(y[oc * 10 + 9], bias[oc]);
    }
  }
}

// A GRU step by step in double precision, with the gates' textbook formulas.
struct GruCase {
  // Steps, batch size, input width and hidden size. Direction 1 runs backwards, 2 runs both ways,
  // and any other value runs forwards.
  std::uint64_t s, batch, in, h, direction;
  bool lbr, with_b, with_h0;
};

Values reference_gru(const GruCase& c, const Values& x, const Values& w, const Values& r,
                     const Values& b, const Values& h0, Values& y_h) {
  // Each direction owns 3 * h rows of w and of r, in the order update gate, reset gate, candidate.
  // Y is laid out as [s, dirs, batch, h] and y_h as [dirs, batch, h].
  const std::uint64_t dirs = c.direction == 2 ? 2 : 1, h = c.h, g3 = 3 * h;
  Values y(c.s * dirs * c.batch * h);
  y_h.assign(dirs * c.batch * h, 0);
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  for (std::uint64_t d = 0; d < dirs; ++d) {
    const bool reversed = c.direction == 1 || (c.direction == 2 && d == 1);
    std::vector<double> state(c.batch * h, 0);
    if (c.with_h0) {
      for (std::uint64_t i = 0; i < c.batch * h; ++i) state[i] = h0[d * c.batch * h + i];
    }
    for (std::uint64_t step = 0; step < c.s; ++step) {
      // Reversed, three steps visit t = 2, 1, 0. Results are stored by t and not by step, so the
      // final state of a reverse pass ends up in the first row of y.
      const std::uint64_t t = reversed ? c.s - 1 - step : step;
      // New values go to a copy, because each hidden unit reads the whole previous state; writing
      // in place would feed unit 0's new value to unit 1.
      std::vector<double> next(state);
      for (std::uint64_t bb = 0; bb < c.batch; ++bb) {
        auto proj = [&](const Values& m, std::uint64_t row, const double* v, std::uint64_t len) {
          double acc = 0;
          for (std::uint64_t i = 0; i < len; ++i) acc += m[(d * g3 + row) * len + i] * v[i];
          return acc;
        };
        std::vector<double> xv(c.in);
        for (std::uint64_t i = 0; i < c.in; ++i) xv[i] = x[(t * c.batch + bb) * c.in + i];
        const double* hv = state.data() + bb * h;
        // A direction has 6 * h biases, the first half for w and the second for r. With h = 5,
        // direction 1 starts at 30 and its recurrent half at 45.
        auto wb = [&](std::uint64_t k) { return c.with_b ? b[d * 2 * g3 + k] : 0.0; };
        auto rb = [&](std::uint64_t k) { return c.with_b ? b[d * 2 * g3 + g3 + k] : 0.0; };
        for (std::uint64_t j = 0; j < h; ++j) {
          const double z = sig(proj(w, j, xv.data(), c.in) + proj(r, j, hv, h) + wb(j) + rb(j));
          const double rr =
              sig(proj(w, h + j, xv.data(), c.in) + proj(r, h + j, hv, h) + wb(h + j) + rb(h + j));
          const double xn = proj(w, 2 * h + j, xv.data(), c.in) + wb(2 * h + j);
          const double hn = proj(r, 2 * h + j, hv, h);
          const double n = c.lbr ? std::tanh(xn + rr * (hn + rb(2 * h + j)))
                                 : std::tanh(xn + rr * hn + rb(2 * h + j));
          // The update gate weighs the old state: z near 1 keeps it, z near 0 takes the candidate.
          next[bb * h + j] = z * hv[j] + (1 - z) * n;
        }
      }
      state = next;
      // Rounded to float only for storage; the state carried to the next step stays double.
      for (std::uint64_t i = 0; i < c.batch * h; ++i) {
        y[(t * dirs + d) * c.batch * h + i] = static_cast<float>(state[i]);
      }
    }
    for (std::uint64_t i = 0; i < c.batch * h; ++i) {
      y_h[d * c.batch * h + i] = static_cast<float>(state[i]);
    }
  }
  return y;
}

TEST(Gru, MatchesADoublePrecisionReferenceAndItsPackedForm) {
  const GruCase cases[] = {
      {1, 40, 96, 48, 0, true, true, true},  // the models' forward step
      {16, 1, 8, 5, 2, true, true, false},   // bidirectional, constant start
      {3, 2, 4, 4, 1, true, true, true},     // reverse
      {3, 2, 4, 4, 3, false, true, true},    // an unknown direction runs forward
      {2, 1, 3, 4, 0, false, false, false},  // no bias
  };
  for (const GruCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "S " << c.s << " dir " << c.direction);
    const std::uint64_t dirs = c.direction == 2 ? 2 : 1, g3 = 3 * c.h;
    const Owned x({std::uint32_t(c.s), std::uint32_t(c.batch), std::uint32_t(c.in)},
                  random_values(c.s * c.batch * c.in, -1, 1, 51));
    const Values w = random_values(dirs * g3 * c.in, -0.3f, 0.3f, 52);
    const Values r = random_values(dirs * g3 * c.h, -0.3f, 0.3f, 53);
    const Values b = random_values(dirs * 2 * g3, -0.5f, 0.5f, 54);
    const Values h0 = random_values(dirs * c.batch * c.h, -1, 1, 55);
    // Must outlive the calls below, since GruArgs takes its address.
    const PackedGruWeights packed = pack_gru_weights(w.data(), r.data(), dirs, g3, c.in, c.h);
    auto compute = [&](bool use_packed) {
      // The -9 marks values that were never written. A state blends a tanh with a start between -1
      // and 1, so it cannot come near -9.
      Values y(c.s * dirs * c.batch * c.h, -9), y_h(dirs * c.batch * c.h, -9);
      GruArgs a;
      a.x = x.in();
      a.w = w.data();
      a.r = r.data();
      a.b = c.with_b ? b.data() : nullptr;
      a.initial_h = c.with_h0 ? h0.data() : nullptr;
      a.y = y.data();
      a.y_h = y_h.data();
      a.hidden_size = c.h;
      a.direction = c.direction;
      a.linear_before_reset = c.lbr;
      a.packed = use_packed ? &packed : nullptr;
      std::vector<float> scratch;
      gru(a, scratch);
      // Appending y_h lets one comparison cover both outputs; the reference is joined in the same
      // order.
      y.insert(y.end(), y_h.begin(), y_h.end());
      return y;
    };
    const Values unpacked = both_builds([&] { return compute(false); });
    EXPECT_TRUE(same_bits(unpacked, both_builds([&] { return compute(true); })));
    Values want_h;
    Values want = reference_gru(c, x.values, w, r, b, h0, want_h);
    want.insert(want.end(), want_h.begin(), want_h.end());
    ASSERT_EQ(unpacked.size(), want.size());
    // A tolerance, not bits, because the reference rounds only at the end and the kernel works in
    // float.
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(unpacked[i], want[i], 1e-5) << i;
  }
}

TEST(Gru, ReverseWritesTheFirstStepLastAndTheStateOfStepZero) {
  const GruCase c{3, 1, 2, 2, 1, true, true, false};
  const Owned x({3, 1, 2}, random_values(6, -1, 1, 61));
  const Values w = random_values(12, -0.5f, 0.5f, 62), r = random_values(12, -0.5f, 0.5f, 63);
  const Values b = random_values(12, -0.5f, 0.5f, 64);
  Values y(6), y_h(2);
  GruArgs a;
  a.x = x.in();
  a.w = w.data();
  a.r = r.data();
  a.b = b.data();
  a.y = y.data();
  a.y_h = y_h.data();
  a.hidden_size = 2;
  a.direction = 1;
  a.linear_before_reset = true;
  std::vector<float> scratch;
  gru(a, scratch);
  // Step 0 is computed last in reverse, so its row and the final state are the same two floats.
  EXPECT_EQ(Values(y.begin(), y.begin() + 2), y_h);
  // Y[2] is the state after one step from x[2] alone.
  Owned last({1, 1, 2}, {x.values[4], x.values[5]});
  // Rows of x are two wide, so x[2] is values 4 and 5. The weights, bias and direction stay as
  // set, and with no initial state the single step repeats the first one of the longer run. A null
  // y_h asks for no final state.
  Values y1(2);
  a.x = last.in();
  a.y = y1.data();
  a.y_h = nullptr;
  gru(a, scratch);
  EXPECT_EQ(Values(y.begin() + 4, y.end()), y1);
  (void)c;
}

}  // namespace
}  // namespace sonvex_infer::ops
