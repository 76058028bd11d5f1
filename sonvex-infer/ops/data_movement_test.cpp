/*
 * Runs the data-movement kernels on small inputs and compares the results with values worked out
 * by hand. Most inputs are consecutive numbers, so a result value tells which position it came
 * from. Owned holds a shape with its values: in() gives the view a kernel reads, out() the one it
 * writes. Each result is built with its final shape before the call, and comparisons are exact,
 * since copies and the sampled weights used here involve no rounding.
 */
#include "sonvex-infer/ops/data_movement.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "sonvex-infer/ops/kernel_testing.hpp"

namespace sonvex_infer::ops {
namespace {

using testing::Owned;
using Values = std::vector<float>;

Values iota(std::size_t n, float from = 0) {
  Values v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(Strides, BroadcastAndBatchAlignToTheLastAxes) {
  // Aligned to three axes this is {-, 16, 1}: the missing axis and the size-1 axis give 0, the
  // axis of 16 steps by 1.
  const std::uint32_t a[] = {16, 1};
  EXPECT_EQ(broadcast_strides(a, 3), (Strides{0, 1, 0, 0, 0, 0}));
  // One step along the batch axis skips a whole 1×96 matrix, hence 96.
  const std::uint32_t m[] = {40, 1, 96};
  EXPECT_EQ(batch_strides(m, 1), (Strides{96, 0, 0, 0, 0, 0}));
  const std::uint32_t two[] = {96, 96};
  EXPECT_EQ(batch_strides(two, 2), (Strides{}));
}

TEST(Transpose, SplitsInterleavedPairsAndHandlesEmptyAndScalar) {
  const Owned x({1, 481, 1, 2}, iota(962));
  Owned y({1, 2, 1, 481});
  // Swaps axes 1 and 3, so result [0, c, 0, i] is operand value 2i + c.
  const std::int64_t perm[] = {0, 3, 2, 1};
  transpose(x.in(), perm, y.values.data());
  for (std::size_t i = 0; i < 481; ++i) {
    ASSERT_EQ(y.values[i], 2.0f * i);
    ASSERT_EQ(y.values[481 + i], 2.0f * i + 1);
  }
  // An empty operand must leave the result untouched, while a scalar with an empty perm still
  // copies its one value.
  Values guard{5};
  transpose(Owned({2, 0}, {}).in(), perm, guard.data());
  EXPECT_EQ(guard[0], 5);
  transpose(Owned({}, {3}).in(), {}, guard.data());
  EXPECT_EQ(guard[0], 3);
}

TEST(Concat, PlacesEachInputAlongTheAxis) {
  const Owned a({1, 1, 1, 100}, iota(100)), b({1, 1, 1, 41}, iota(41, 1000));
  Owned y({1, 1, 1, 141});
  const Tensor parts[] = {a.in(), b.in()};
  concat(parts, 3, y.out());
  EXPECT_EQ(y.values[99], 99);
  EXPECT_EQ(y.values[100], 1000);
  EXPECT_EQ(y.values[140], 1040);
  // Joining on the last axis interleaves: each result row takes two values of p, then one of q.
  const Owned p({2, 2}, {1, 2, 3, 4}), q({2, 1}, {9, 8});
  Owned z({2, 3});
  const Tensor rows[] = {p.in(), q.in()};
  concat(rows, 1, z.out());
  EXPECT_EQ(z.values, (Values{1, 2, 9, 3, 4, 8}));
}

struct SliceCase {
  const char* name;
  std::vector<std::uint32_t> x;
  // After the leading 1 come axis, start, exclusive end and step. Reverse's end of -1 means one
  // before index 0, not the last element.
  std::vector<std::int64_t> attrs;
  std::vector<std::uint32_t> y;
  Values want;  // empty: the values from want_from on
  std::size_t want_from;
};

TEST(Slice, FollowsItsSpecs) {
  const SliceCase cases[] = {
      {"Window", {1, 7368}, {1, 1, 4512, 6216, 1}, {1, 1704}, {}, 4512},
      {"DropLast", {1, 1, 72}, {1, 2, 0, 71, 1}, {1, 1, 71}, {}, 0},
      {"Reverse", {5}, {1, 0, 4, -1, -1}, {5}, {4, 3, 2, 1, 0}, 0},
      {"EveryOther", {2, 5}, {1, 1, 0, 5, 2}, {2, 3}, {0, 2, 4, 5, 7, 9}, 0},
      {"Empty", {5}, {1, 0, 0, 0, 0}, {0}, {}, 0},
  };
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Owned x(c.x, iota(element_count(c.x)));
    SliceWalk walk;
    // slice returns nothing, so a refused spec would show only here.
    ASSERT_TRUE(plan_slice(c.x, c.attrs, walk));
    Owned y(c.y);
    slice(x.in(), c.attrs, y.out());
    const Values want = c.want.empty() ? iota(y.values.size(), float(c.want_from)) : c.want;
    EXPECT_EQ(y.values, want);
  }
}

TEST(Pad, CopiesRowsIntoTheFilledResult) {
  const Owned x({1, 1, 71}, iota(71, 1));
  Owned y({1, 1, 72});
  // Leading amounts for the axes come first, then trailing ones: here one value after the row.
  const std::int64_t pads[] = {0, 0, 0, 0, 0, 1};
  pad(x.in(), pads, 0.0f, y.out());
  EXPECT_EQ(y.values[70], 71);
  EXPECT_EQ(y.values[71], 0);
  Owned filled({2, 2});
  pad(Owned({0, 2}, {}).in(), pads, 7.0f, filled.out());
  EXPECT_EQ(filled.values, Values(4, 7.0f));
  const Owned m({2, 2}, {1, 2, 3, 4});
  Owned framed({4, 3});
  // One row above, one column at the left, one row below.
  const std::int64_t around[] = {1, 1, 1, 0};
  pad(m.in(), around, 0.0f, framed.out());
  EXPECT_EQ(framed.values, (Values{0, 0, 0, 0, 1, 2, 0, 3, 4, 0, 0, 0}));
}

TEST(Expand, BroadcastsRowsValuesOrCopies) {
  Owned rows({1, 16, 71});
  expand(Owned({1, 16, 1}, iota(16)).in(), rows.out());
  EXPECT_EQ(rows.values[71 * 3 + 70], 3);
  Owned twice({2, 3});
  expand(Owned({3}, {1, 2, 3}).in(), twice.out());
  EXPECT_EQ(twice.values, (Values{1, 2, 3, 1, 2, 3}));
  // These shapes do not broadcast but hold equally many values, which are copied in order.
  Owned copy({3, 2});
  expand(Owned({2, 3}, iota(6)).in(), copy.out());
  EXPECT_EQ(copy.values, iota(6));
}

TEST(Gather, CountsNegativeAxesAndIndicesFromTheEnd) {
  const Owned x({2, 3, 2}, iota(12));
  Owned y({2, 1, 2});
  const std::int64_t last[] = {-1};
  gather(x.in(), -2, last, y.out());
  EXPECT_EQ(y.values, (Values{4, 5, 10, 11}));
  const Owned echo({1, 2, 481}, iota(962));
  Owned plane({1, 481});
  const std::int64_t second[] = {1};
  gather(echo.in(), 1, second, plane.out());
  EXPECT_EQ(plane.values, iota(481, 481));
}

TEST(Resize, SamplesHalfPixelsAndCopiesEqualShapes) {
  const Owned x({1, 72, 1, 40}, iota(72 * 40));
  Owned y({1, 72, 1, 80});
  std::vector<float> a, b;
  ResizeTables tables;
  resize_linear(x.in(), y.out(), a, b, tables);
  // Column j samples (j + 0.5) / 2 - 0.5: column 0 gives -0.25, clamped to 0, column 1 gives 0.25,
  // and column 79 gives 39.25, clamped to 39.
  EXPECT_EQ(y.values[0], 0.0f);
  EXPECT_EQ(y.values[1], 0.0f + (1.0f - 0.0f) * 0.25f);
  EXPECT_EQ(y.values[79], 39.0f);
  EXPECT_EQ(y.values[80], 40.0f);
  // Fresh buffers that stay empty show that equal shapes need no scratch.
  std::vector<float> untouched_a, untouched_b;
  Owned same({2, 3});
  resize_linear(Owned({2, 3}, iota(6)).in(), same.out(), untouched_a, untouched_b, tables);
  EXPECT_EQ(same.values, iota(6));
  EXPECT_TRUE(untouched_a.empty() && untouched_b.empty());
  Owned both({4, 4});
  resize_linear(Owned({2, 2}, {0, 1, 2, 3}).in(), both.out(), a, b, tables);
  EXPECT_EQ(both.values[0], 0.0f);
  EXPECT_EQ(both.values[15], 3.0f);
}

}  // namespace
}  // namespace sonvex_infer::ops
