/*
 * Holds the checks that embedded models must pass, called from the parameterised tests. The
 * storage check parses a blob and also walks its raw bytes, because a parsed Model no longer shows
 * everything that was stored. The contract check compares shapes with a fixed table, and the last
 * check runs two sessions side by side to compare kernel builds bit for bit. A failed ASSERT
 * returns only from the helper it is in, so the calling test carries on.
 */
#include "sonvex-infer/models/model_contract_testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "sonvex-infer/ops/cpu_features.hpp"
#include "sonvex-infer/session.hpp"

namespace sonvex_infer::models::testing {
namespace {

// Little-endian reads that stop at the end (the parser already accepted the blob).
class Reader {
 public:
  explicit Reader(std::span<const std::byte> b) : b_(b) {}
  template <typename T>
  T take() {
    T v{};
    // A read past the end yields zero but still advances, so at() ends up beyond the blob and the
    // final size check fails. The memcpy handles unaligned fields.
    if (at_ + sizeof(T) <= b_.size()) std::memcpy(&v, b_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  void skip(std::size_t n) { at_ += n; }
  [[nodiscard]] std::size_t at() const { return at_; }

 private:
  std::span<const std::byte> b_;
  std::size_t at_ = 0;
};

// The id must be a real slot, so callers rule out kAbsent first.
const Slot& root_of(const Model& m, std::uint32_t id) { return m.slots()[m.slots()[id].root]; }

}  // namespace

// Shapes are matched by position, so their order counts. The aec7 outputs have an empty tensor at
// position 5, which is why input 6 pairs with output 4 but input 7 with output 7. The list is a
// function-local static, so pointers from find_contract stay valid.
const std::vector<ModelContract>& embedded_contracts() {
  static const std::vector<ModelContract> all = {
      {"silvane6",
       {{1, 481, 1, 2}, {1, 7368}, {1, 1440}, {1, 800}, {1, 4608}},
       {{1, 481, 1, 2}, {1, 7368}, {1, 1440}, {1, 800}, {1, 4608}}},
      {"band_suppressor", {{1, 64}, {1, 128}}, {{1, 32}, {1, 128}}},
      {"aec7",
       {{1, 2, 481},
        {1, 2, 481},
        {1, 135680},
        {1, 248},
        {1, 135680},
        {1, 248},
        {1, 336},
        {1, 13440},
        {1, 496},
        {1, 7680},
        {1, 1, 1, 320},
        {1, 1, 1, 320},
        {1, 1, 1, 320},
        {1, 1, 1, 320}},
       {{1, 2, 481},
        {1, 135680},
        {1, 248},
        {1, 135680},
        {1, 248},
        {1, 0},
        {1, 336},
        {1, 13440},
        {1, 496},
        {1, 7680},
        {1, 1, 1, 320},
        {1, 1, 1, 320},
        {1, 1, 1, 320},
        {1, 1, 1, 320}}},
  };
  return all;
}

const ModelContract* find_contract(std::string_view name) {
  for (const ModelContract& c : embedded_contracts()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void expect_storage_rules(std::span<const std::byte> blob) {
  auto parsed = Model::parse(blob);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Model& m = *parsed;

  Reader r(blob);
  r.skip(8);
  const auto n_slots = r.take<std::uint32_t>();
  const auto n_ops = r.take<std::uint32_t>();
  const auto n_in = r.take<std::uint32_t>();
  const auto n_out = r.take<std::uint32_t>();
  // Skips the arena length, which is taken from the parsed model further down.
  r.skip(4);
  const auto n_weights = r.take<std::uint32_t>();
  r.skip(4 * (std::size_t{n_in} + n_out));
  r.skip(4);  // slot section length
  for (std::uint32_t s = 0; s < n_slots; ++s) {
    const auto kind = r.take<std::uint8_t>();
    const auto ndims = r.take<std::uint8_t>();
    // A slot record is kind, dimension count, two reserved bytes and a value, followed by 4 bytes
    // per dimension, so a slot with two dimensions takes 16 bytes. The reads must stay in this
    // order to remain aligned with the records.
    EXPECT_EQ(r.take<std::uint16_t>(), 0u) << "reserved bytes of slot " << s;
    const auto value = r.take<std::uint32_t>();
    if (kind == static_cast<std::uint8_t>(SlotKind::Input)) {
      // Parsing replaces an input slot's value with its list position, so the stored zero can be
      // seen only in the bytes.
      EXPECT_EQ(value, 0u) << "INPUT slot " << s << " stores a value";
    }
    r.skip(4 * std::size_t{ndims});
  }
  const auto op_bytes = r.take<std::uint32_t>();
  r.skip(op_bytes);
  EXPECT_EQ(m.operators().size(), n_ops);
  EXPECT_EQ(r.at() + 4 * std::size_t{n_weights}, blob.size()) << "bytes after the weights";

  // These track the furthest end of any weight or arena slot. Requiring them to equal the declared
  // sizes rules out an unused tail, though not a gap between slots. Views are left out because
  // they own no storage.
  std::uint64_t weight_end = 0, arena_end = 0;
  for (std::size_t id = 0; id < m.slots().size(); ++id) {
    const Slot& s = m.slots()[id];
    const Slot& root = m.slots()[s.root];
    if (s.is(SlotKind::View)) {
      EXPECT_LE(s.numel, root.numel) << "view " << id << " is larger than its root";
      continue;
    }
    if (s.is(SlotKind::Weight)) weight_end = std::max(weight_end, s.value + s.numel);
    if (s.is(SlotKind::Arena)) arena_end = std::max(arena_end, s.value + s.numel);
    if (s.is(SlotKind::Input)) {
      EXPECT_NE(std::find(m.inputs().begin(), m.inputs().end(), id), m.inputs().end())
          << "INPUT slot " << id << " is no graph input";
    }
  }
  EXPECT_EQ(weight_end, m.weights().size());
  EXPECT_EQ(arena_end, m.arena_len());

  for (std::size_t k = 0; k < m.operators().size(); ++k) {
    const Op& op = m.operators()[k];
    for (const std::uint32_t out : op.outputs) {
      if (out == kAbsent) continue;
      const Slot& y = m.slots()[out];
      EXPECT_FALSE(y.is(SlotKind::View)) << "op " << k << " writes a view";
      const Slot& yr = root_of(m, out);
      for (const std::uint32_t in : op.inputs) {
        // Operands in inputs or weights are passed over, since their values are not arena offsets
        // and cannot be compared with one.
        if (in == kAbsent || !root_of(m, in).is(SlotKind::Arena)) continue;
        const Slot& x = m.slots()[in];
        const std::uint64_t x0 = root_of(m, in).value, y0 = yr.value;
        // The ranges are half-open. An operand covering 0 to 4 and a result covering 4 to 8 only
        // touch and pass, while a result starting at 3 overlaps. An operator working in place
        // fails too. Empty slots are excluded because one at offset 2 would otherwise count as
        // inside 0 to 4. A view uses its own length from its root's start.
        const bool overlap = x.numel > 0 && y.numel > 0 && x0 < y0 + y.numel && y0 < x0 + x.numel;
        EXPECT_FALSE(overlap) << "op " << k << " result overlaps operand " << in;
      }
    }
  }
}

void expect_contract(const Model& model, const ModelContract& contract) {
  // The counts must match before the loops, which index the model by the contract's sizes.
  ASSERT_EQ(model.inputs().size(), contract.inputs.size()) << contract.name;
  ASSERT_EQ(model.outputs().size(), contract.outputs.size()) << contract.name;
  for (std::size_t i = 0; i < contract.inputs.size(); ++i) {
    EXPECT_EQ(model.slots()[model.inputs()[i]].dims, contract.inputs[i])
        << contract.name << " input " << i;
  }
  for (std::size_t i = 0; i < contract.outputs.size(); ++i) {
    EXPECT_EQ(model.slots()[model.outputs()[i]].dims, contract.outputs[i])
        << contract.name << " output " << i;
  }
}

// Every input, states included, gets fresh noise with standard deviation input_scale for each
// frame, and nothing is fed back. Each build has its own session, so both results can be read
// after both runs.
void expect_same_bits_in_both_builds(const Model& model, std::size_t frames, std::uint32_t seed,
                                     float input_scale) {
  Session wide(model);
  Session baseline(model);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, input_scale);
  std::vector<std::vector<float>> inputs;
  for (const std::uint32_t id : model.inputs()) inputs.emplace_back(model.slots()[id].numel);
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<std::span<const float>> bound;
    for (auto& in : inputs) {
      for (float& v : in) v = normal(rng);
      bound.emplace_back(in);
    }
    ASSERT_TRUE(wide.run(bound));
    {
      // The guard's scope covers only the baseline run, so it has ended before the wide session
      // runs the next frame.
      ops::ForceBaseline force;
      ASSERT_TRUE(baseline.run(bound));
    }
    for (std::size_t o = 0; o < model.outputs().size(); ++o) {
      auto a = wide.output(o);
      auto b = baseline.output(o);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->size(), b->size());
      // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 differ, while NaNs with
      // equal bits match. The sizes are checked first so that neither buffer is read past its end.
      EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size() * sizeof(float)), 0)
          << "output " << o << " of frame " << f;
    }
  }
}

}  // namespace sonvex_infer::models::testing
