/*
 * Builds model blobs in memory and checks which ones Model::parse accepts and what it stores for
 * them. Refusals are driven by a table that pairs a blob builder with the exact error wanted, so
 * both the kind of error and the slot or operator it names are pinned. Some rows damage the bytes
 * of one good graph, while others have GraphBuilder write a blob whose contents break a rule. The
 * remaining tests cover accepted blobs, mostly at the edges of the limits that the table probes
 * from the other side.
 */
#include "sonvex-infer/model.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "sonvex-infer/graph_builder_testing.hpp"

namespace sonvex_infer {
namespace {

using testing::GraphBuilder;
using Bytes = std::vector<std::byte>;

// Takes a view with its own length, so a caller can pass a std::string built with an explicit size
// and keep zero bytes that a plain literal would lose.
Bytes bytes_of(std::string_view s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// Shifts the value out low byte first, which is the blob's order on any host, and overwrites in
// place, so b must already hold at + 4 bytes.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::byte>(v >> (8 * i));
}

// Copies in the host's byte order, so it agrees with put_u32 on a little-endian host. The memcpy
// also allows an unaligned offset.
std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// x [1, 4] -> SIGMOID -> y, with a weight so that the blob ends in weights.
Bytes small_graph() {
  GraphBuilder g;
  const auto x = g.input({1, 4});
  const auto w = g.weight({4}, {1, 2, 3, 4});
  const auto t = g.tensor({1, 4});
  // The Add comes first, so the Sigmoid is operator 1, the index at which
  // ReadsTheGraphAndIgnoresBytesAfterTheWeights looks up its opcode.
  g.op(Opcode::Add, {x, w}, {t});
  const auto y = g.tensor({1, 4});
  g.op(Opcode::Sigmoid, {t}, {y});
  g.output(y);
  return g.build();
}

// Where the slot section's length field sits: after the header and id lists.
std::size_t slot_section_at(const Bytes& b) {
  // The fixed header is 32 bytes: magic, version and six counts of 4 bytes each. The input count
  // sits at 16 and the output count at 20. With one of each, as in small_graph, the length field
  // is at 32 + 4 * 2 = 40.
  return 32 + 4 * (std::size_t{get_u32(b, 16)} + get_u32(b, 20));
}

// The blob is a function, so it is built when its test runs and not while the table is set up.
struct Reject {
  const char* name;
  std::function<Bytes()> blob;
  InferError want;
};

const Reject kRejects[] = {
    {"Empty", [] { return Bytes{}; }, InferError::truncated()},
    {"ThreeBytes", [] { return bytes_of("QOV"); }, InferError::truncated()},
    {"WrongMagic", [] { return bytes_of("XXXX"); }, InferError::bad_magic()},
    {"MagicThenThreeBytes", [] { return bytes_of(std::string("QOVT\1\0\0", 7)); },
     InferError::truncated()},
    {"VersionTwo", [] { return bytes_of(std::string("QOVT\2\0\0\0", 8)); },
     InferError::bad_version(2)},
    {"HeaderCut", [] { return bytes_of(std::string("QOVT\1\0\0\0\0", 9)); },
     InferError::truncated()},
    {"SlotSectionOneLonger",
     [] {
       Bytes b = small_graph();
       put_u32(b, slot_section_at(b), get_u32(b, slot_section_at(b)) + 1);
       return b;
     },
     InferError::truncated()},
    {"SlotSectionOneShorter",
     [] {
       // The four slots take 8 bytes plus 4 per dimension, so 16 + 12 + 16 + 16 = 60. A length of
       // 59 cuts the last dimension, and 61 in the row above claims a byte that no slot uses.
       Bytes b = small_graph();
       put_u32(b, slot_section_at(b), get_u32(b, slot_section_at(b)) - 1);
       return b;
     },
     InferError::truncated()},
    {"WeightByteMissing",
     [] {
       Bytes b = small_graph();
       b.pop_back();
       return b;
     },
     InferError::truncated()},
    {"BillionsOfSlotsDeclared",
     [] {
       // Offset 8 holds the slot count. The blob keeps its small size, so the count has to be
       // refused because the bytes run out.
       Bytes b = small_graph();
       put_u32(b, 8, 0xFFFFFFFF);
       return b;
     },
     InferError::truncated()},
    {"NegativeDimension",
     [] {
       // The dimension is -1 when read as a signed 32-bit number. The wanted error is truncated,
       // not a bad slot.
       GraphBuilder g;
       g.raw_slot(2, {0xFFFFFFFF}, 0);
       return g.build();
     },
     InferError::truncated()},
    {"ViewOfItself",
     [] {
       GraphBuilder g;
       // The tensor takes slot 0, so the view becomes slot 1 and names itself as its base.
       g.tensor({1});
       g.view(1, {1});
       return g.build();
     },
     InferError::bad_slot(1)},
    {"ViewCycle",
     [] {
       // Slot 0 is based on slot 1 and slot 1 on slot 0, so following the bases never reaches a
       // root. The error names slot 0.
       GraphBuilder g;
       g.view(1, {1});
       g.view(0, {1});
       return g.build();
     },
     InferError::bad_slot(0)},
    {"ViewBaseOutOfRange",
     [] {
       // The error names the missing base, 9, and not the view, which is slot 0.
       GraphBuilder g;
       g.view(9, {1});
       return g.build();
     },
     InferError::bad_slot(9)},
    {"GraphInputNotInput",
     [] {
       GraphBuilder g;
       g.list_input(g.tensor({1}));
       return g.build();
     },
     InferError::bad_operand("graph input is not an INPUT slot")},
    {"GraphInputOutOfRange",
     [] {
       GraphBuilder g;
       g.list_input(4);
       return g.build();
     },
     InferError::bad_slot(4)},
    {"OutputIsInput",
     [] {
       GraphBuilder g;
       g.output(g.input({2}));
       return g.build();
     },
     InferError::bad_operand("graph output aliases an input (compiler must emit COPY)")},
    {"OutputIsViewOfInput",
     [] {
       // The output's own kind is View, so the alias shows only after the view is resolved to its
       // root.
       GraphBuilder g;
       g.output(g.view(g.input({2}), {2}));
       return g.build();
     },
     InferError::bad_operand("graph output aliases an input (compiler must emit COPY)")},
    {"OperandOutOfRange",
     [] {
       GraphBuilder g;
       g.op(Opcode::Copy, {7}, {g.tensor({1})});
       return g.build();
     },
     InferError::bad_slot(7)},
    {"ResultIsWeight",
     [] {
       GraphBuilder g;
       g.op(Opcode::Copy, {g.tensor({1})}, {g.weight({1}, {0})});
       return g.build();
     },
     InferError::bad_operand("op output is not an ARENA slot")},
    {"ResultPastArena",
     [] {
       // With 8 arena values, the first result covers 0 to 4 and fits, while the second would end
       // at 4 + 5 = 9. The error carries the operator's index, 1, and not a slot id.
       GraphBuilder g;
       const auto x = g.input({5});
       g.op(Opcode::Copy, {x}, {g.arena_at({4}, 0)});
       g.op(Opcode::Copy, {x}, {g.arena_at({5}, 4)});
       g.force_arena_len(8);
       return g.build();
     },
     InferError::layout_overlap(1)},
    // Storage that no run may leave, refused before any session exists.
    {"WeightPastWeights",
     [] {
       // A weight slot of 3 values at offset 2 would end at 5, but the blob holds 2 weights.
       GraphBuilder g;
       g.raw_slot(1, {3}, 2);
       g.weight({2}, {1, 2});
       return g.build();
     },
     InferError::bad_slot(0)},
    {"ViewLargerThanInput",
     [] {
       GraphBuilder g;
       g.view(g.input({2}), {3});
       return g.build();
     },
     InferError::bad_slot(1)},
    {"ReadArenaPastArena",
     [] {
       // No operator writes this slot, which would end at 2 + 4 = 6 in an arena of 4. It is
       // therefore reported as a bad slot, where ResultPastArena gets layout_overlap.
       GraphBuilder g;
       g.arena_at({4}, 2);
       g.force_arena_len(4);
       return g.build();
     },
     InferError::bad_slot(0)},
    {"UnlistedInput",
     [] {
       // The slot has kind Input but is missing from the graph input list, so it has no position
       // there.
       GraphBuilder g;
       g.raw_slot(0, {1}, 0);
       return g.build();
     },
     InferError::bad_slot(0)},
};

// GoogleTest finds this through the parameter's namespace and prints the row's name instead of the
// raw bytes of the struct.
void PrintTo(const Reject& c, std::ostream* os) { *os << c.name; }

class ParseRejects : public ::testing::TestWithParam<Reject> {};

TEST_P(ParseRejects, WithTheRightError) {
  auto got = Model::parse(GetParam().blob());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), GetParam().want) << got.error().debug();
}

INSTANTIATE_TEST_SUITE_P(All, ParseRejects, ::testing::ValuesIn(kRejects),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ModelParse, ReadsTheGraphAndIgnoresBytesAfterTheWeights) {
  Bytes blob = small_graph();
  // Trailing bytes are accepted by parse. The embedded blobs are held to a stricter rule by
  // expect_storage_rules, which wants none.
  blob.insert(blob.end(), 4, std::byte{0});
  auto model = Model::parse(blob);
  ASSERT_TRUE(model.has_value()) << model.error().debug();
  EXPECT_EQ(model->inputs().size(), 1u);
  EXPECT_EQ(model->outputs().size(), 1u);
  EXPECT_EQ(model->operators().size(), 2u);
  EXPECT_EQ(model->weights(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(model->operators()[1].opcode, 6);
}

TEST(ModelParse, ParsesWholeThenOneByteShortAtEveryLength) {
  const Bytes blob = small_graph();
  // Since small_graph ends in weights, even the longest prefix lacks a byte that is needed. The
  // whole blob must still parse, or the loop would prove nothing.
  for (std::size_t n = 0; n < blob.size(); ++n) {
    auto got = Model::parse(std::span(blob).first(n));
    ASSERT_FALSE(got.has_value()) << n;
  }
  EXPECT_TRUE(Model::parse(blob).has_value());
}

TEST(ModelParse, ResolvesViewsCountsElementsAndBoundsResults) {
  GraphBuilder g;
  const auto scalar = g.arena_at({}, 0);     // numel 1
  const auto empty = g.arena_at({3, 0}, 1);  // numel 0
  const auto base = g.arena_at({2, 4}, 4);   // the root of the chain
  const auto v1 = g.view(base, {8});
  const auto v2 = g.view(v1, {4, 2});
  const auto v3 = g.view(v2, {1, 4});
  const auto x = g.input({4});
  // The result is a view whose root is an arena slot, which parse allows, and the absent operand
  // must not be looked up as a slot id.
  g.raw_op(26, {x, kAbsent}, {v3});  // runs only to fail; parses
  g.force_arena_len(12);
  auto model = Model::parse(g.build());
  ASSERT_TRUE(model.has_value()) << model.error().debug();
  const auto& slots = model->slots();
  EXPECT_EQ(slots[scalar].numel, 1u);
  EXPECT_EQ(slots[empty].numel, 0u);
  // Every link must name the arena slot at the end of the chain and not the view just before it.
  for (auto v : {v1, v2, v3}) EXPECT_EQ(slots[v].root, base);
  EXPECT_EQ(slots[x].value, 0u);
}

TEST(ModelParse, AResultEndingAtTheArenaEndPasses) {
  GraphBuilder g;
  const auto x = g.input({4});
  // The result ends at 4 + 4 = 8, exactly the arena length, so the bound is inclusive of the end.
  g.op(Opcode::Copy, {x}, {g.arena_at({4}, 4)});
  g.force_arena_len(8);
  EXPECT_TRUE(Model::parse(g.build()).has_value());
}

TEST(ModelParse, AnInputListedTwiceKeepsItsLaterPosition) {
  GraphBuilder g;
  const auto a = g.input({1});
  g.input({1});
  // The input list becomes a, the second input, a. Slot a therefore sits at positions 0 and 2, and
  // the later one is kept.
  g.list_input(a);
  auto model = Model::parse(g.build());
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->slots()[a].value, 2u);
}

}  // namespace
}  // namespace sonvex_infer
