/*
 * Drives Session through small graphs assembled in memory: a test fills a GraphBuilder, parses it
 * into a Model, creates a Session on that model and compares the values or the error of a run.
 * Malformed operators sit in one table run by a parameterised test, because parsing accepts them
 * and only the run reports them. The remaining tests cover clip bounds, views, optional operands,
 * output access, allocation and agreement between the two builds. A session keeps a pointer to its
 * model, so each model here is a named local declared before its session.
 */
#include "sonvex-infer/session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "sonvex-audio/dsp/alloc_count_testing.hpp"
#include "sonvex-infer/graph_builder_testing.hpp"
#include "sonvex-infer/ops/kernel_testing.hpp"
#include "sonvex-infer/zoo_graph_testing.hpp"

namespace sonvex_infer {
namespace {

using testing::GraphBuilder;
using Values = std::vector<float>;

// Hands the model to the caller by value; bind it to a variable, since a Session made from it
// borrows it.
Model parse(const GraphBuilder& g) {
  auto model = Model::parse(g.build());
  EXPECT_TRUE(model.has_value()) << model.error().debug();
  return std::move(*model);
}

// The list and temporaries such as Values{1, 2} live until the end of the calling expression,
// which is long enough because run() borrows its inputs only while it executes.
std::expected<void, InferError> run(Session& s, std::initializer_list<std::span<const float>> in) {
  return s.run(std::span(in.begin(), in.size()));
}

// Copies the values, as the session's span is valid only until the next run. A failed read marks
// the test as failed and gives an empty vector.
Values output(const Session& s, std::size_t i) {
  auto out = s.output(i);
  EXPECT_TRUE(out.has_value());
  return out ? Values(out->begin(), out->end()) : Values{};
}

// The first call is wrong twice, with four spans instead of five and one value instead of two in
// each, and must report the count. With five spans each length is still wrong, and input 0 is the
// one named.
TEST(SessionRun, ComparesTheInputCountBeforeAnyLength) {
  GraphBuilder g;
  for (int i = 0; i < 5; ++i) g.input({2});
  const Model model = parse(g);
  Session session(model);
  const Values one(1);
  auto got = run(session, {one, one, one, one});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().debug(), "BadInputCount { expected: 5, got: 4 }");
  got = run(session, {one, one, one, one, one});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), InferError::bad_input_len(0, 2, 1));
}

// One table row: graph adds operators to a builder whose input x already holds slot 0, hence the
// literal 0 as an operand in the rows.
struct Refusal {
  const char* name;
  std::function<void(GraphBuilder&)> graph;
  InferError want;
};

// Must stay above kRefusals: both are initialised at run time, in the order they stand in this
// file, and the table copies this value.
const InferError kShapes = InferError::bad_operand("mismatched shapes");

// Each graph has one input x [4] and fails at its last operator.
const Refusal kRefusals[] = {
    {"SeventeenOperandsBeforeTheOpcode",
     [](GraphBuilder& g) { g.raw_op(99, std::vector<std::uint32_t>(17, 0), {g.tensor({4})}); },
     InferError::bad_operand("too many inputs")},
    {"ThreeResultsBeforeTheOpcode",
     [](GraphBuilder& g) {
       // Opcode 99 is unknown as well, so the expected error shows that the counts are checked
       // before the opcode.
       g.raw_op(99, {0}, {g.tensor({4}), g.tensor({4}), g.tensor({4})});
     },
     InferError::bad_operand("too many outputs")},
    {"OpcodeZero", [](GraphBuilder& g) { g.raw_op(0, {0}, {g.tensor({4})}); },
     InferError::unknown_opcode(0)},
    {"OpcodeTwentySix", [](GraphBuilder& g) { g.raw_op(26, {0}, {g.tensor({4})}); },
     InferError::unknown_opcode(26)},
    {"OperandOfNoKind",
     [](GraphBuilder& g) {
       // x is slot 0 and this one becomes slot 1; the error carries the slot's number, not the
       // operator's.
       const auto odd = g.raw_slot(7, {4}, 0);
       g.op(Opcode::Copy, {odd}, {g.tensor({4})});
     },
     InferError::bad_slot(1)},
    {"GruWithFourOperands",
     [](GraphBuilder& g) {
       // An optional operand is left out by passing kAbsent in its place, not by shortening the
       // list: the GRU takes five operands.
       g.op(Opcode::Gru, {0, 0, 0, 0}, {g.tensor({4}), kAbsent}, {1, 0, 1});
     },
     InferError::bad_operand("gru inputs/outputs")},
    {"GruWithoutR",
     [](GraphBuilder& g) {
       // The operands are X, W, R, bias and initial state; the last two may be absent, R may not.
       g.op(Opcode::Gru, {0, 0, kAbsent, kAbsent, kAbsent}, {g.tensor({4}), kAbsent}, {1, 0, 1});
     },
     InferError::bad_operand("missing required input")},
    {"ConvWithElevenAttributes",
     [](GraphBuilder& g) {
       // A convolution takes twelve attributes, a transposed one fourteen; this row and the next
       // are each one short.
       g.op(Opcode::Conv, {0, 0}, {g.tensor({4})}, std::vector<std::int64_t>(11, 1));
     },
     InferError::bad_operand("conv attrs")},
    {"ConvTransposeWithThirteenAttributes",
     [](GraphBuilder& g) {
       g.op(Opcode::ConvTranspose, {0, 0}, {g.tensor({4})}, std::vector<std::int64_t>(13, 1));
     },
     InferError::bad_operand("conv attrs")},
    {"ConvWithBiasFlagAndNoBias",
     [](GraphBuilder& g) {
       // The last attribute announces a bias while the third operand is absent.
       g.op(Opcode::Conv, {0, 0, kAbsent}, {g.tensor({4})}, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1});
     },
     InferError::bad_operand("missing required input")},
    {"ConcatWithAnAbsentOperand",
     [](GraphBuilder& g) {
       // An absent operand is refused here, not skipped.
       g.op(Opcode::Concat, {0, kAbsent}, {g.tensor({8})}, {0});
     },
     InferError::bad_operand("concat null input")},
    {"AddWithoutB", [](GraphBuilder& g) { g.op(Opcode::Add, {0}, {g.tensor({4})}); },
     InferError::bad_operand("missing required input")},
    {"NoResult", [](GraphBuilder& g) { g.op(Opcode::Sigmoid, {0}, {kAbsent}); },
     InferError::bad_operand("missing result")},
    {"ClipWithOneFloat",
     [](GraphBuilder& g) {
       // The second flag turns the upper bound off, yet its float must still be present.
       g.op(Opcode::Clip, {0}, {g.tensor({4})}, {1, 0}, {0.0f});
     },
     InferError::bad_operand("missing attributes")},
    {"ReduceWithMoreAxesThanAttributes",
     [](GraphBuilder& g) {
       // The second attribute announces two axes, but only one follows.
       g.op(Opcode::ReduceMean, {0}, {g.tensor({1})}, {0, 2, 0});
     },
     InferError::bad_operand("missing attributes")},
    {"SevenAxes",
     [](GraphBuilder& g) {
       // The view still covers the four values of x; only its seven axes exceed the limit.
       g.op(Opcode::Copy, {g.view(0, {1, 1, 1, 1, 1, 1, 4})}, {g.tensor({4})});
     },
     InferError::bad_operand("more than 6 axes")},
    {"ResultOverOperand",
     [](GraphBuilder& g) {
       // The first result fills arena values 0 to 3 and the second 2 to 5, so values 2 and 3 would
       // be overwritten while still being read. The error names operator 1, the Sigmoid.
       const auto a = g.arena_at({4}, 0);
       g.op(Opcode::Copy, {0}, {a});
       g.op(Opcode::Sigmoid, {a}, {g.arena_at({4}, 2)});
       g.force_arena_len(8);
     },
     InferError::layout_overlap(1)},
    {"UnaryResultTooSmall", [](GraphBuilder& g) { g.op(Opcode::Sqrt, {0}, {g.tensor({3})}); },
     kShapes},
    {"AddNotBroadcasting",
     [](GraphBuilder& g) {
       // The result suits x, whose 4 values repeat over two rows; the 3 values of the weight fit
       // no axis of it.
       g.op(Opcode::Add, {0, g.weight({3}, {1, 2, 3})}, {g.tensor({2, 4})});
     },
     kShapes},
    {"MatmulPastB",
     [](GraphBuilder& g) {
       // [1,4] times [4,1] gives a single value, so a second result column would need a column
       // that b lacks.
       g.op(Opcode::MatMul, {g.view(0, {1, 4}), g.weight({4, 1}, {1, 2, 3, 4})},
            {g.tensor({1, 2})});
     },
     kShapes},
    {"ConcatPastResult",
     [](GraphBuilder& g) {
       // Two operands of 4 values need 8 places, and the result has 6.
       g.op(Opcode::Concat, {0, 0}, {g.tensor({6})}, {0});
     },
     kShapes},
    {"GatherIndexPastAxis",
     [](GraphBuilder& g) {
       // The attributes are axis and index; axis 0 has 4 entries, so 3 is the last index.
       g.op(Opcode::Gather, {0}, {g.tensor({1})}, {0, 4});
     },
     kShapes},
    {"SlicePastAxis",
     [](GraphBuilder& g) {
       // The attributes are the number of axes, then axis, start, end and step. The result has
       // room for 5 - 2 = 3 values, so only the end past 4 is wrong: it is refused, not clamped.
       g.op(Opcode::Slice, {0}, {g.tensor({3})}, {1, 0, 2, 5, 1});
     },
     kShapes},
    {"SliceStepZero",
     [](GraphBuilder& g) {
       // With a step of 0 the walk from 1 to 2 would never advance.
       g.op(Opcode::Slice, {0}, {g.tensor({3})}, {1, 0, 1, 2, 0});
     },
     kShapes},
    {"TransposeNotAPermutation",
     [](GraphBuilder& g) {
       // Axis 0 is named twice and axis 1 not at all; as both axes have length 2, the dimensions
       // alone would not show it.
       g.op(Opcode::Transpose, {g.view(0, {2, 2})}, {g.tensor({2, 2})}, {0, 0});
     },
     kShapes},
    {"PadSmallerResult",
     [](GraphBuilder& g) {
       // One value of padding before x makes 5 values for a result of 4.
       g.op(Opcode::Pad, {0}, {g.tensor({4})}, {1, 0}, {0.0f});
     },
     kShapes},
    {"ConvWeightsShort",
     [](GraphBuilder& g) {
       // The 2x2 kernel in the attributes needs 4 weights and the tensor has 2.
       g.op(Opcode::Conv, {g.view(0, {1, 1, 2, 2}), g.weight({1, 1, 2, 1}, {1, 2})},
            {g.tensor({1, 1, 1, 1})}, {2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0});
     },
     kShapes},
    {"ConvStrideZero",
     [](GraphBuilder& g) {
       // The third attribute is the vertical stride; everything else describes a valid 1x1
       // convolution.
       g.op(Opcode::Conv, {g.view(0, {1, 1, 2, 2}), g.weight({1, 1, 1, 1}, {1})},
            {g.tensor({1, 1, 2, 2})}, {1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0});
     },
     kShapes},
    {"GruStateShort",
     [](GraphBuilder& g) {
       // W and R have the right sizes for one hidden unit; only the final state is short, with 0
       // values instead of 1.
       const auto w = g.weight({1, 3, 4}, Values(12, 0.1f));
       const auto r = g.weight({1, 3, 1}, Values(3, 0.1f));
       g.op(Opcode::Gru, {g.view(0, {1, 1, 4}), w, r, kAbsent, kAbsent}, {kAbsent, g.tensor({0})},
            {1, 0, 1});
     },
     kShapes},
    {"ResizeOfAnEmptyAxis",
     [](GraphBuilder& g) {
       // An empty axis has no value to fill the two results from. The Copy that follows is well
       // formed, so the error must come from the Resize.
       g.op(Opcode::Resize, {g.weight({1, 0}, {})}, {g.tensor({1, 2})});
       g.op(Opcode::Copy, {0}, {g.tensor({4})});
     },
     kShapes},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class SessionRefuses : public ::testing::TestWithParam<Refusal> {};

// x is added before the row's own slots, which makes it slot 0. The second attempt checks that the
// same error returns, so a failed run neither clears nor changes the verdict.
TEST_P(SessionRefuses, TheMalformedOperatorBeforeItsKernel) {
  GraphBuilder g;
  g.input({4});
  GetParam().graph(g);
  const Model model = parse(g);
  Session session(model);
  const Values x{1, 2, 3, 4};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = run(session, {x});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), GetParam().want) << got.error().debug();
  }
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(All, SessionRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto& i) { return std::string(i.param.name); });

// The float for the switched-off upper bound is 0, so 5 would come out as 0 if it were applied.
// NaN compares unequal to itself and therefore needs isnan.
TEST(SessionRun, ClipsWithALowerBoundOnlyAndPassesNaN) {
  GraphBuilder g;
  const auto x = g.input({3});
  const auto y = g.tensor({3});
  g.op(Opcode::Clip, {x}, {y}, {1, 0}, {1e-12f, 0.0f});
  g.output(y);
  const Model model = parse(g);
  Session session(model);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Values in{0.0f, 5.0f, nan};
  ASSERT_TRUE(run(session, {in}));
  const Values out = output(session, 0);
  EXPECT_EQ(out[0], 1e-12f);
  EXPECT_EQ(out[1], 5.0f);
  EXPECT_TRUE(std::isnan(out[2]));
}

TEST(SessionRun, ClipsWithBothBoundsLowerFirst) {
  GraphBuilder g;
  const auto x = g.input({3});
  const auto y = g.tensor({3});
  g.op(Opcode::Clip, {x}, {y}, {1, 1}, {2.0f, 1.0f});
  g.output(y);
  const Model model = parse(g);
  Session session(model);
  ASSERT_TRUE(run(session, {Values{0.0f, 1.5f, 3.0f}}));
  EXPECT_EQ(output(session, 0), (Values{2.0f, 2.0f, 1.0f}));
}

// The six values read as rows 1 2 3 and 4 5 6, and the transpose lists them by column. The view
// itself adds no operator.
TEST(SessionRun, AViewOfAGraphInputReadsTheCallersBuffer) {
  GraphBuilder g;
  const auto x = g.input({1, 6});
  const auto v = g.view(x, {2, 3});
  const auto y = g.tensor({3, 2});
  g.op(Opcode::Transpose, {v}, {y}, {1, 0});
  g.output(y);
  const Model model = parse(g);
  Session session(model);
  ASSERT_TRUE(run(session, {Values{1, 2, 3, 4, 5, 6}}));
  EXPECT_EQ(output(session, 0), (Values{1, 4, 2, 5, 3, 6}));
}

// The last attribute is 0, so the third operand must not be added: 1 and 2 give 3 and 6, where the
// bias would make them 103 and 106.
TEST(SessionRun, ConvIgnoresAnOperandAtTheBiasPositionWithoutTheFlag) {
  GraphBuilder g;
  const auto x = g.input({1, 1, 1, 2});
  const auto w = g.weight({1, 1, 1, 1}, {3});
  const auto b = g.weight({1}, {100});
  const auto y = g.tensor({1, 1, 1, 2});
  g.op(Opcode::Conv, {x, w, b}, {y}, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0});
  g.output(y);
  const Model model = parse(g);
  Session session(model);
  ASSERT_TRUE(run(session, {Values{1, 2}}));
  EXPECT_EQ(output(session, 0), (Values{3, 6}));
}

TEST(SessionRun, GruWithoutYWritesOnlyYh) {
  GraphBuilder g;
  const auto x = g.input({1, 1, 2});
  const auto w = g.weight({1, 3, 2}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
  const auto r = g.weight({1, 3, 1}, {0.7f, 0.8f, 0.9f});
  const auto yh = g.tensor({1, 1, 1});
  g.op(Opcode::Gru, {x, w, r, kAbsent, kAbsent}, {kAbsent, yh}, {1, 0, 1});
  g.output(yh);
  const Model model = parse(g);
  Session session(model);
  ASSERT_TRUE(run(session, {Values{1, -1}}));
  // h0 = 0: z = sigmoid(0.1 - 0.2), n = tanh(0.5 - 0.6), h = (1 - z) * n.
  const double z = 1 / (1 + std::exp(0.1)), n = std::tanh(-0.1);
  // The recurrent weights and the reset gate only act on h0 and drop out, leaving about 0.525 *
  // -0.0997 = -0.0523.
  EXPECT_NEAR(output(session, 0)[0], (1 - z) * n, 1e-6);
}

// The first run fails on the input length, 1 instead of 2; the same session must then accept a
// correct one.
TEST(SessionRun, SucceedsAfterAFailedRunAndKeepsTheArena) {
  GraphBuilder g;
  const auto x = g.input({2});
  const auto y = g.tensor({2});
  g.op(Opcode::Sqrt, {x}, {y});
  g.output(y);
  const Model model = parse(g);
  Session session(model);
  EXPECT_FALSE(run(session, {Values{4}}));
  ASSERT_TRUE(run(session, {Values{4, 9}}));
  EXPECT_EQ(output(session, 0), (Values{2, 3}));
}

// Output 0 lies in the arena and output 1 is a weight without values, for which an empty span
// counts as success. A copy of the wrong length must leave the destination at -1.
TEST(SessionOutput, ReadsWeightsAndArenaAndRefusesWrongLengths) {
  GraphBuilder g;
  const auto x = g.input({2});
  const auto y = g.tensor({2});
  g.op(Opcode::Copy, {x}, {y});
  g.output(y);
  g.output(g.weight({1, 0}, {}));
  const Model model = parse(g);
  Session session(model);
  ASSERT_TRUE(run(session, {Values{7, 8}}));
  auto empty = session.output(1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(session.output(2).error(), InferError::bad_output(2));
  Values short_by_one{-1};
  EXPECT_EQ(session.read_output_into(0, short_by_one).error(), InferError::bad_output(0));
  EXPECT_EQ(short_by_one, Values{-1});
  Values exact(2);
  ASSERT_TRUE(session.read_output_into(0, exact));
  EXPECT_EQ(exact, (Values{7, 8}));
}

// Every operator with session storage: CONCAT, RESIZE, GRU and the column
// matrix of a general convolution.
GraphBuilder storage_graph() {
  // The shapes chain: width 8 grows to 16, the concatenation doubles the height to 2, and the
  // unpadded 2x3 kernel leaves 1 by 14. The two channels then serve as two time steps of 14 values
  // for a bidirectional GRU.
  GraphBuilder g;
  const auto x = g.input({1, 2, 1, 8});
  const auto up = g.tensor({1, 2, 1, 16});
  g.op(Opcode::Resize, {x}, {up});
  const auto both = g.tensor({1, 2, 2, 16});
  g.op(Opcode::Concat, {up, up}, {both}, {2});
  const auto w = g.weight({2, 2, 2, 3}, Values(24, 0.05f));
  const auto conv = g.tensor({1, 2, 1, 14});
  g.op(Opcode::Conv, {both, w}, {conv}, {2, 3, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0});
  const auto seq = g.view(conv, {2, 1, 14});
  const auto gw = g.weight({2, 12, 14}, Values(336, 0.01f));
  const auto gr = g.weight({2, 12, 4}, Values(96, 0.02f));
  const auto gb = g.weight({2, 24}, Values(48, 0.1f));
  const auto gy = g.tensor({2, 2, 1, 4});
  g.op(Opcode::Gru, {seq, gw, gr, gb, kAbsent}, {gy, kAbsent}, {4, 2, 1});
  g.output(gy);
  return g;
}

// The first run grows the scratch buffers and must come before the counter is created, or its
// allocations would be counted.
TEST(SessionRun, AllocatesNothingOnceScratchHasGrown) {
  const Model model = parse(storage_graph());
  Session session(model);
  const Values x(16, 0.5f);
  ASSERT_TRUE(run(session, {x}));
  sonvex_audio::testing::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(run(session, {x}));
  EXPECT_EQ(counter.count(), 0u);
}

// The lambda runs once per build, so it starts from a fresh copy of state each time; carrying on
// from the previous call's state would make the results differ.
TEST(SessionRun, EveryOperatorTogetherGivesFiniteValuesAndTheSameBitsInBothBuilds) {
  const Model model = parse(testing::zoo_graph());
  Session session(model);
  const Values x = ops::testing::random_values(16, -1, 1, 71);
  Values state(12, 0.0f);
  const Values out = ops::testing::both_builds([&] {
    Values all;
    Values carried = state;
    for (int frame = 0; frame < 3; ++frame) {
      EXPECT_TRUE(run(session, {x, carried}));
      const Values mask = output(session, 0);
      // The next frame reads this as its second input; output() has copied it, so the run does not
      // read the arena it writes to.
      carried = output(session, 1);
      all.insert(all.end(), mask.begin(), mask.end());
      all.insert(all.end(), carried.begin(), carried.end());
    }
    return all;
  });
  // Equal bits do not exclude NaN or infinity, hence the separate check.
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace sonvex_infer
