// Mutated blobs through parse, session and run: every outcome is a value or an
// error, never a read or write outside the blob's storage (run under the address
// sanitizer). SONVEX_INFER_FUZZ_SEED and SONVEX_INFER_FUZZ_COUNT override the
// seed and the number of blobs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "sonvex-infer/session.hpp"
#include "sonvex-infer/zoo_graph_testing.hpp"

namespace sonvex_infer {
namespace {

using Bytes = std::vector<std::byte>;

// The fallback applies only when the variable is unset. Text without leading digits parses as 0,
// and a blob count of 0 fails the final checks of the test.
std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

// Copies through memcpy because an offset need not be aligned, notably after a byte was inserted.
// There is no bounds check: the caller must ensure that at + 4 does not exceed the size.
std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Where a valid blob keeps its counts, ids, dimensions and attributes.
struct FieldMap {
  // Byte offsets into the unmutated blob, not values. Those in ints point at 8-byte attributes, of
  // which at_field rewrites the first four bytes.
  std::vector<std::size_t> counts, ids, dims, ints, lengths;
};

// Walks the layout that GraphBuilder::build() writes and trusts each count it meets, so it may
// only be given a valid blob. A change to the format must be repeated here, or the edits land on
// the wrong fields.
FieldMap map_fields(const Bytes& b) {
  FieldMap m;
  // Bytes 0 to 7 hold magic and version; the six header fields at 8, 12, up to 28 include the
  // arena length as well as the counts.
  for (std::size_t at = 8; at < 32; at += 4) m.counts.push_back(at);
  std::size_t at = 32;
  const std::uint32_t n_slots = get_u32(b, 8), n_ops = get_u32(b, 12);
  for (std::uint32_t i = 0; i < get_u32(b, 16) + get_u32(b, 20); ++i, at += 4) m.ids.push_back(at);
  m.lengths.push_back(at);
  at += 4;
  for (std::uint32_t s = 0; s < n_slots; ++s) {
    const auto ndims = static_cast<std::uint8_t>(b[at + 1]);
    // A slot's value counts as an id because for a view it names the base slot; for arena and
    // weight slots the same edit moves their offset.
    m.ids.push_back(at + 4);
    at += 8;
    for (int d = 0; d < ndims; ++d, at += 4) m.dims.push_back(at);
  }
  m.lengths.push_back(at);
  at += 4;
  for (std::uint32_t k = 0; k < n_ops; ++k) {
    // The header holds opcode, integer count, input count, output count and float count, in that
    // order, while the ids come before the integers in the body.
    std::uint16_t h[5];
    std::memcpy(h, b.data() + at, sizeof h);
    at += 10;
    for (int i = 0; i < h[2] + h[3]; ++i, at += 4) m.ids.push_back(at);
    for (int i = 0; i < h[1]; ++i, at += 8) m.ints.push_back(at);
    at += 4 * std::size_t{h[4]};
  }
  return m;
}

class Mutator {
 public:
  // Members are initialized in declaration order, so base_ must stay declared before map_, which
  // is computed from it.
  Mutator(std::uint64_t seed, Bytes base)
      : rng_(seed), base_(std::move(base)), map_(map_fields(base_)) {}

  // Each blob starts again from the valid base, so damage from one to three edits does not pile up
  // across blobs and the mapped offsets stay meaningful.
  Bytes next() {
    Bytes b = base_;
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) edit(b);
    return b;
  }

 private:
  // Draws from 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest 64-bit value.
  std::uint64_t pick(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }

  // Half the draws are boundary values, the other half lie in 0 to 63, where small ids and
  // dimensions are likely to stay plausible.
  std::uint32_t interesting() {
    static constexpr std::uint32_t kValues[] = {
        0,  1,   2,   3,    4,          5,          7,          8,         16,
        48, 255, 256, 4096, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    return pick(2) == 0 ? kValues[pick(std::size(kValues))] : static_cast<std::uint32_t>(pick(64));
  }

  void at_field(Bytes& b, const std::vector<std::size_t>& fields, bool nudge) {
    if (fields.empty()) return;
    const std::size_t at = fields[pick(fields.size())];
    if (at + 4 > b.size()) return;  // cut off by an earlier edit
    const std::uint32_t old = get_u32(b, at);
    // A nudge adds -2 to +2 in wrapping arithmetic, so a field holding 1 can become 0xFFFFFFFF.
    put_u32(b, at, nudge ? old + static_cast<std::uint32_t>(pick(5)) - 2 : interesting());
  }

  void edit(Bytes& b) {
    // An earlier edit may have cut the blob to nothing, and the picks below need a nonzero size.
    if (b.empty()) {
      b.push_back(static_cast<std::byte>(pick(256)));
      return;
    }
    switch (pick(8)) {
      case 0:
        return at_field(b, map_.counts, pick(2) == 0);
      case 1:
        return at_field(b, map_.ids, pick(2) == 0);
      case 2:
      case 3:
        return at_field(b, map_.dims, pick(2) == 0);
      case 4:
        return at_field(b, map_.ints, pick(2) == 0);
      case 5:
        // Lengths are only nudged, which gives near misses for the check that a section ends
        // exactly where it says.
        return at_field(b, map_.lengths, true);
      case 6:
        b[pick(b.size())] = static_cast<std::byte>(pick(256));
        return;
      default:
        // Either cuts the blob to any length from 0 to its full size, or inserts one byte and so
        // shifts all later fields out of place.
        if (pick(2) == 0) {
          b.resize(pick(b.size() + 1));
        } else {
          b.insert(b.begin() + static_cast<long>(pick(b.size())),
                   static_cast<std::byte>(pick(256)));
        }
    }
  }

  std::mt19937_64 rng_;
  Bytes base_;
  FieldMap map_;
};

// Runs what parses; models too large for a test to feed are only parsed.
struct Outcome {
  // parsed counts blobs, while ran and succeeded count rounds, so one blob can add two to each of
  // them.
  std::uint64_t parsed = 0, ran = 0, succeeded = 0;
};

void exercise(const Bytes& blob, std::mt19937& rng, Outcome& outcome) {
  auto model = Model::parse(blob);
  if (!model) return;
  ++outcome.parsed;
  if (model->arena_len() > (1u << 20)) return;
  std::uint64_t input_values = 0;
  // A slot listed twice is counted twice, matching the buffers allocated for it below.
  for (auto id : model->inputs()) input_values += model->slots()[id].numel;
  if (input_values > (1u << 16)) return;
  Session session(*model);
  std::vector<std::vector<float>> inputs;
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  for (auto id : model->inputs()) {
    inputs.emplace_back(model->slots()[id].numel);
    for (auto& v : inputs.back()) v = value(rng);
  }
  std::vector<std::span<const float>> spans(inputs.begin(), inputs.end());
  // The second round reuses the session, so it starts from whatever the first one left there.
  for (int round = 0; round < 2; ++round) {
    ++outcome.ran;
    if (session.run(spans)) ++outcome.succeeded;
    // The bound goes one past the last output on purpose, and outputs are also requested after a
    // failed run. Wherever a value comes back, copying it into a buffer of its size must succeed.
    for (std::size_t i = 0; i <= model->outputs().size(); ++i) {
      if (auto out = session.output(i)) {
        std::vector<float> copy(out->size());
        EXPECT_TRUE(session.read_output_into(i, copy));
      }
    }
  }
}

TEST(Fuzz, MutatedBlobsGiveValuesOrErrors) {
  const std::uint64_t seed = env_or("SONVEX_INFER_FUZZ_SEED", 14071789);
  const std::uint64_t count = env_or("SONVEX_INFER_FUZZ_COUNT", 4000);
  std::printf("fuzz seed %llu, %llu blobs (SONVEX_INFER_FUZZ_SEED, SONVEX_INFER_FUZZ_COUNT)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(count));
  const Bytes base = testing::zoo_graph().build();
  // The input values come from one generator shared by all blobs, so repeating a failure takes the
  // same seed and the same blobs before it.
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  Outcome base_outcome;
  exercise(base, rng, base_outcome);
  // Two successes are the two rounds of exercise(). If the base graph did not run, the mutated
  // ones would prove little.
  ASSERT_EQ(base_outcome.succeeded, 2u) << "the unmutated graph must run";
  Mutator mutator(seed, base);
  Outcome outcome;
  for (std::uint64_t i = 0; i < count; ++i) exercise(mutator.next(), rng, outcome);
  std::printf("parsed %llu, ran %llu, succeeded %llu\n",
              static_cast<unsigned long long>(outcome.parsed),
              static_cast<unsigned long long>(outcome.ran),
              static_cast<unsigned long long>(outcome.succeeded));
  // Guards against an empty pass in which every blob is refused early and no kernel runs.
  EXPECT_GT(outcome.parsed, 0u);
  EXPECT_GT(outcome.succeeded, 0u);
}

}  // namespace
}  // namespace sonvex_infer
