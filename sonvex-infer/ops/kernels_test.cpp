/*
 * Pins the elementwise, matrix, reduction and normalisation kernels to exact float results where
 * the arithmetic is fixed, and to a tolerance where the reference is computed in double. Most
 * cases run the kernel inside both_builds and compare what it returns with a plain loop or a
 * closed formula. Bit patterns are used wherever the sign of a zero or the order of rounding
 * matters. The small helpers allocate the output within the lambda, so each run starts from a
 * fresh one.
 */
#include "sonvex-infer/ops/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sonvex-infer/ops/kernel_testing.hpp"

namespace sonvex_infer::ops {
namespace {

using testing::both_builds;
using testing::Owned;
using testing::random_values;
using Values = std::vector<float>;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Tells -0.0 from +0.0, which compare equal as floats.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// The -7 fill shows up any element the kernel leaves unwritten, as no result expected from these
// tests equals it.
Values unary_of(std::uint16_t opcode, const Values& x) {
  return both_builds([&] {
    Values y(x.size(), -7.0f);
    unary(opcode, x.data(), y.data(), x.size());
    return y;
  });
}

TEST(Sigmoid, HitsTheExactValuesAtTheEdges) {
  const Values x{0.0f, 1.0f, 87.3f, 100.0f, kInf, -88.0f, -100.0f, -kInf, kNaN};
  const Values y = unary_of(kSigmoid, x);
  EXPECT_EQ(y[0], 0.5f);
  EXPECT_FLOAT_EQ(y[1], 0.7310586f);
  // From 87.3 up to infinity the result has to be exactly 1, not merely close.
  for (int i : {2, 3, 4}) EXPECT_EQ(y[i], 1.0f) << x[i];
  // The low end has a floor: -88, -100 and minus infinity must all give this same nonzero pattern,
  // so the result never reaches the mathematical limit of 0.
  for (int i : {5, 6, 7}) EXPECT_EQ(bits(y[i]), 0x0041EDC4u) << x[i];
  EXPECT_TRUE(std::isnan(y[8]));
}

TEST(Sigmoid, StaysWithinOneMillionthOfTheTrueValue) {
  const Values x = random_values(7368, -20.0f, 20.0f);
  const Values y = unary_of(kSigmoid, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The input is widened before exp, so the reference carries double precision. The bound is
    // absolute, hence weak for very negative inputs, where the true value is itself tiny.
    ASSERT_NEAR(y[i], 1.0 / (1.0 + std::exp(-double{x[i]})), 1e-6) << x[i];
  }
}

TEST(Unary, SqrtAndLogFollowIeee) {
  const Values s = unary_of(kSqrt, {-1.0f, -0.0f, 4.0f});
  EXPECT_TRUE(std::isnan(s[0]));
  // The square root of -0.0 is -0.0; a plain == would also accept +0.0.
  EXPECT_EQ(bits(s[1]), bits(-0.0f));
  EXPECT_EQ(s[2], 2.0f);
  // Opcode 8 is the natural logarithm: minus infinity at 0, NaN below it and exactly 0 at 1.
  const Values l = unary_of(8, {0.0f, -1.0f, 1.0f});
  EXPECT_EQ(l[0], -kInf);
  EXPECT_TRUE(std::isnan(l[1]));
  EXPECT_EQ(l[2], 0.0f);
}

// One operand pair with its result dimensions. The function want gets both value lists and the
// flat index into the result, and does its own broadcasting.
struct BinaryCase {
  const char* name;
  ArithmeticOp op;
  Owned a, b;
  std::vector<std::uint32_t> y_dims;
  std::function<float(const Values& a, const Values& b, std::size_t i)> want;
};

std::vector<BinaryCase> binary_cases() {
  // Shared operands with fixed seeds. Where a row is broadcast against a column, i / 71 finds the
  // row and i % 71 the column: i = 150 is a[2] + b[8].
  const Values a16 = random_values(16 * 71, -2, 2, 1), b71 = random_values(71, -2, 2, 2);
  // An empty y_dims stands for a single value, as a product over no dimensions is 1. The power
  // cases separate exponent 2, expected to equal a * a exactly, from exponent 3, expected to equal
  // std::pow. Division by zero yields both infinities and, for 0 / 0, a NaN.
  return {
      {"ScalarB",
       ArithmeticOp::Add,
       Owned({1, 16, 1, 71}, a16),
       Owned({1}, {0.25f}),
       {1, 16, 1, 71},
       [](auto& a, auto& b, auto i) { return a[i] + b[0]; }},
      {"ScalarA",
       ArithmeticOp::Sub,
       Owned({1}, {0.25f}),
       Owned({1, 1, 16}, random_values(16)),
       {1, 1, 16},
       [](auto& a, auto& b, auto i) { return a[0] - b[i]; }},
      {"BroadcastBothStepping",
       ArithmeticOp::Mul,
       Owned({1, 1, 16}, random_values(16, -2, 2, 3)),
       Owned({16}, random_values(16, -2, 2, 4)),
       {1, 1, 16},
       [](auto& a, auto& b, auto i) { return a[i] * b[i]; }},
      {"BroadcastRowConstant",
       ArithmeticOp::Add,
       Owned({1, 16, 1}, random_values(16, -2, 2, 5)),
       Owned({1, 1, 71}, b71),
       {1, 16, 71},
       [](auto& a, auto& b, auto i) { return a[i / 71] + b[i % 71]; }},
      {"BroadcastBothConstant",
       ArithmeticOp::Div,
       Owned({3, 1}, {1, 2, 3}),
       Owned({1, 1}, {4}),
       {3, 5},
       [](auto& a, auto& b, auto i) { return a[i / 5] / b[0]; }},
      {"NoAxes",
       ArithmeticOp::Mul,
       Owned({1}, {3}),
       Owned({1, 1}, {5}),
       {},
       [](auto&, auto&, auto) { return 15.0f; }},
      {"PowSquareOfNegatives",
       ArithmeticOp::Pow,
       Owned({5}, {-3, -0.5f, 0, 2, 7}),
       Owned({1}, {2.0f}),
       {5},
       [](auto& a, auto&, auto i) { return a[i] * a[i]; }},
      {"PowCube",
       ArithmeticOp::Pow,
       Owned({3}, {-2, 1.5f, 3}),
       Owned({1}, {3.0f}),
       {3},
       [](auto& a, auto&, auto i) { return std::pow(a[i], 3.0f); }},
      {"DivByZero",
       ArithmeticOp::Div,
       Owned({3}, {1, -1, 0}),
       Owned({3}, {0, 0, 0}),
       {3},
       [](auto& a, auto& b, auto i) { return a[i] / b[i]; }},
  };
}

TEST(Arithmetic, FollowsEachPathInBothBuilds) {
  for (const BinaryCase& c : binary_cases()) {
    SCOPED_TRACE(c.name);
    const Values y = both_builds([&] {
      Owned out(c.y_dims);
      arithmetic(c.op, c.a.in(), c.b.in(), out.out());
      return out.values;
    });
    for (std::size_t i = 0; i < y.size(); ++i) {
      const float want = c.want(c.a.values, c.b.values, i);
      // A NaN equals nothing and its bits may vary, so only its presence is checked; other results
      // must match in every bit, including the sign of a zero.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(y[i]));
      } else {
        ASSERT_EQ(bits(y[i]), bits(want)) << i;
      }
    }
  }
}

TEST(Arithmetic, LeavesAResultWithAnEmptyLastAxisUntouched) {
  Owned a({2, 0}, {}), b({1}, {1});
  Owned y({2, 0});
  Values guard{42};
  // The result has two rows of no elements. Its data pointer aims at a real float, so a stray
  // write at the start of a row would change the 42.
  arithmetic(ArithmeticOp::Add, a.in(), b.in(), {guard.data(), y.dims, 0});
  EXPECT_EQ(guard[0], 42);
}

// Each output the float sum from +0.0 of the rounded products in increasing k.
Values naive_matmul(const Values& a, const Values& b, std::size_t batches, std::size_t a_step,
                    std::size_t m, std::size_t n, std::size_t k) {
  // B has no batch index and serves each batch. A moves on by a_step values per batch; a step of 0
  // reuses its one matrix. With k = 0 the inner loop is skipped and the outputs are +0.0.
  Values y(batches * m * n);
  for (std::size_t t = 0; t < batches; ++t) {
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        float acc = 0.0f;
        for (std::size_t kk = 0; kk < k; ++kk) {
          const float p = b[kk * n + j] * a[t * a_step + i * k + kk];
          acc += p;
        }
        y[(t * m + i) * n + j] = acc;
      }
    }
  }
  return y;
}

TEST(Matmul, MatchesTheStatedOrderAtTheModelsShapes) {
  struct Shape {
    // The numbers after the dimensions restate them for naive_matmul and must agree with them: 40
    // batches of 1 x 96 have an a_step of 96, and 9 x 8 gives 72.
    std::vector<std::uint32_t> a, b, y;
    std::size_t batches, a_step, m, n, k;
  };
  const Shape shapes[] = {
      {{1, 1, 96}, {96, 48}, {1, 1, 48}, 1, 96, 1, 48, 96},
      {{40, 1, 96}, {96, 96}, {40, 1, 96}, 40, 96, 1, 96, 96},
      {{1, 9, 8}, {8, 4}, {1, 9, 4}, 1, 72, 9, 4, 8},
      {{1, 5, 7}, {7, 13}, {3, 5, 13}, 3, 0, 5, 13, 7},  // A's one matrix for every batch
      {{2, 3, 0}, {0, 5}, {2, 3, 5}, 2, 0, 3, 5, 0},     // K = 0
  };
  for (const Shape& s : shapes) {
    Owned a(s.a, random_values(element_count(s.a), -2, 2, 11));
    Owned b(s.b, random_values(element_count(s.b), -2, 2, 12));
    const Values y = both_builds([&] {
      Owned out(s.y);
      matmul(a.in(), b.in(), out.out());
      return out.values;
    });
    EXPECT_TRUE(testing::same_bits(
        y, naive_matmul(a.values, b.values, s.batches, s.a_step, s.m, s.n, s.k)));
  }
}

// Both products are -0.0. Adding them to each other alone would give -0.0, while a sum that starts
// from +0.0 ends at +0.0, so this catches a kernel that starts from the first product.
TEST(Matmul, SumsNegativeZerosToPositiveZero) {
  Owned a({1, 2}, {-0.0f, 0.0f}), b({2, 1}, {1.0f, -1.0f});
  const Values y = both_builds([&] {
    Owned out({1, 1});
    matmul(a.in(), b.in(), out.out());
    return out.values;
  });
  EXPECT_EQ(bits(y[0]), bits(0.0f));
}

Values reduce_of(bool l2, const Owned& x, std::vector<std::int64_t> axes,
                 std::vector<std::uint32_t> y_dims) {
  // The caller picks y_dims to suit the axes; the result is allocated from them as given.
  return both_builds([&] {
    Owned y(y_dims);
    reduce(l2, x.in(), axes, false, y.out());
    return y.values;
  });
}

TEST(Reduce, TakesTheLastAxisChannelAndGeneralPaths) {
  const Owned x({1, 48, 1, 36}, random_values(48 * 36, -2, 2, 21));
  const Values last = reduce_of(false, x, {3}, {1, 48, 1});
  // With four axes, -1 names the same axis as 3 and must give the same bits.
  const Values minus_one = reduce_of(false, x, {-1}, {1, 48, 1});
  const Values channel = reduce_of(false, x, {1}, {1, 1, 36});
  for (std::size_t c = 0; c < 48; ++c) {
    float sum = 0;
    for (std::size_t i = 0; i < 36; ++i) sum += x.values[c * 36 + i];
    // The last-axis path divides by the count, while the other two multiply by its rounded
    // reciprocal. Neither 1/48 nor 1/2304 is exact in binary, so swapping the two forms can change
    // the last bit.
    EXPECT_EQ(bits(last[c]), bits(sum / 36.0f));
    EXPECT_EQ(bits(minus_one[c]), bits(sum / 36.0f));
  }
  for (std::size_t i = 0; i < 36; ++i) {
    float sum = 0;
    // Neighbouring channels lie 36 values apart, so this adds in channel order for one column.
    for (std::size_t c = 0; c < 48; ++c) sum += x.values[c * 36 + i];
    EXPECT_EQ(bits(channel[i]), bits(sum * (1.0f / 48.0f)));
  }
  const Owned wide({1, 1, 36, 64}, random_values(2304, -2, 2, 22));
  float sum = 0;
  for (float v : wide.values) sum += v;
  EXPECT_EQ(bits(reduce_of(false, wide, {2, 3}, {1, 1, 1, 1})[0]), bits(sum * (1.0f / 2304.0f)));
}

TEST(Reduce, L2OverPlanesAndAnEmptyAxisList) {
  const Owned x({1, 2, 1, 481}, random_values(962, -2, 2, 23));
  const Values y = reduce_of(true, x, {1}, {1, 1, 1, 481});
  for (std::size_t i = 0; i < 481; ++i) {
    // The second channel starts 481 values in, directly above the first.
    const float a = x.values[i], b = x.values[481 + i];
    EXPECT_EQ(bits(y[i]), bits(std::sqrt(a * a + b * b)));
  }
  const Owned small({2, 2}, {1, -2, 3, -4});
  // An empty list reduces no axis instead of all of them. The mean of one value is itself, and its
  // L2 norm is its absolute value.
  EXPECT_EQ(reduce_of(false, small, {}, {2, 2}), (Values{1, -2, 3, -4}));
  EXPECT_EQ(reduce_of(true, small, {}, {2, 2}), (Values{1, 2, 3, 4}));
}

TEST(Normalisation, LayerNormOfSingleElementsIsTheBiasAndBatchNormUsesEpsilon) {
  const Owned x({2, 3}, {1, 2, 3, 4, 5, 6});
  const Values scale{2.0f}, bias{0.5f};
  const Values y = both_builds([&] {
    Values out(6);
    // The axis argument 2 lies past the last of the two axes, so each element is a group of its
    // own: it less its mean is 0, and 0 * 2 + 0.5 leaves the bias.
    layer_norm(x.in(), scale.data(), true, bias.data(), out.data(), 2, 1e-8f);
    return out;
  });
  EXPECT_EQ(y, Values(6, 0.5f));
  const Owned b({1, 1, 1, 2}, {1.0f, 3.0f});
  const Values one{1.0f}, zero{0.0f};
  Values out(2);
  batch_norm(b.in(), one.data(), zero.data(), zero.data(), zero.data(), out.data(), 1e-5f);
  // With mean and variance 0 and scale 1, the values are multiplied by 1 / sqrt(epsilon). Equality
  // is exact, so the reciprocal is formed first here as well.
  const float s = 1.0f / std::sqrt(1e-5f);
  EXPECT_EQ(out, (Values{1.0f * s, 3.0f * s}));
}

TEST(Normalisation, LayerNormRowsAgreeAcrossBuilds) {
  const Owned x({1, 1, 40, 96}, random_values(3840, -3, 3, 24));
  const Values scale = random_values(3840, 0.5, 1.5, 25), bias = random_values(3840, -1, 1, 26);
  const Values y = both_builds([&] {
    Values out(3840);
    layer_norm(x.in(), scale.data(), true, bias.data(), out.data(), 2, 1e-8f);
    return out;
  });
  // The last two axes form one group of 40 * 96 = 3840 values. Only the first output is checked
  // against this double reference; epsilon is left out, being far too small to show at 1e-4.
  double mean = 0;
  for (int i = 0; i < 3840; ++i) mean += x.values[i];
  mean /= 3840;
  double var = 0;
  for (int i = 0; i < 3840; ++i) var += (x.values[i] - mean) * (x.values[i] - mean);
  var /= 3840;
  EXPECT_NEAR(y[0], (x.values[0] - mean) / std::sqrt(var) * scale[0] + bias[0], 1e-4);
}

}  // namespace
}  // namespace sonvex_infer::ops
