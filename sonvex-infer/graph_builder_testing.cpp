/*
 * Turns recorded slots and operators into the bytes that Model::parse reads. Each call that
 * declares a slot returns its index, which later calls take as an operand. build() derives from
 * the operator order when each unplaced arena tensor is first written and last read, walks the
 * operators placing and freeing ranges, and then writes the header, slots, operators and weights.
 * Ids and shapes are not checked on the way, so tests can also build blobs that the parser
 * refuses.
 */
#include "sonvex-infer/graph_builder_testing.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace sonvex_infer::testing {
namespace {

class Writer {
 public:
  template <class T>
  void put(T v) {
    // Floats go out as their bit pattern; the integer cast below would convert the value instead
    // and turn 0.75 into 0.
    if constexpr (std::is_same_v<T, float>) {
      put(std::bit_cast<std::uint32_t>(v));
    } else {
      // Shifting out the low byte first gives little-endian output on any host. Negative integers
      // keep their two's complement bytes.
      for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<std::byte>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
      }
    }
  }
  // Fills in a length once the section behind it is written. The four bytes at this position must
  // already exist.
  void put_len_at(std::size_t at, std::uint32_t len) {
    for (std::size_t i = 0; i < 4; ++i)
      bytes[at + i] = static_cast<std::byte>((len >> (8 * i)) & 0xFF);
  }
  std::vector<std::byte> bytes;
};

// No dimensions give 1, a scalar, and any zero dimension gives 0.
std::uint64_t count(const std::vector<std::uint32_t>& dims) {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

// A free range of the arena, counted in values rather than bytes.
struct Block {
  std::uint64_t offset, size;
};

}  // namespace

std::uint32_t GraphBuilder::input(Dims dims) {
  // The value is a placeholder: Model::validate() replaces it with the position in the graph input
  // list.
  slots_.push_back({0, std::move(dims), 0, true});
  const auto id = static_cast<std::uint32_t>(slots_.size() - 1);
  inputs_.push_back(id);
  return id;
}

std::uint32_t GraphBuilder::weight(Dims dims, std::vector<float> values) {
  // The offset is the number of weights so far, so it has to be taken before the new values are
  // appended.
  slots_.push_back({1, std::move(dims), static_cast<std::uint32_t>(weights_.size()), true});
  weights_.insert(weights_.end(), values.begin(), values.end());
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

std::uint32_t GraphBuilder::tensor(Dims dims) {
  slots_.push_back({2, std::move(dims), 0, false});
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

std::uint32_t GraphBuilder::arena_at(Dims dims, std::uint32_t offset) {
  slots_.push_back({2, std::move(dims), offset, true});
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

// The base id is stored in the slot's value, and build() and the parser both follow it to reach
// the real storage.
std::uint32_t GraphBuilder::view(std::uint32_t base, Dims dims) {
  return raw_slot(3, std::move(dims), base);
}

std::uint32_t GraphBuilder::raw_slot(std::uint8_t kind, Dims dims, std::uint32_t value) {
  slots_.push_back({kind, std::move(dims), value, true});
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

void GraphBuilder::op(Opcode code, std::vector<std::uint32_t> inputs,
                      std::vector<std::uint32_t> outputs, std::vector<std::int64_t> ints,
                      std::vector<float> floats) {
  raw_op(static_cast<std::uint16_t>(code), std::move(inputs), std::move(outputs), std::move(ints),
         std::move(floats));
}

void GraphBuilder::raw_op(std::uint16_t opcode, std::vector<std::uint32_t> inputs,
                          std::vector<std::uint32_t> outputs, std::vector<std::int64_t> ints,
                          std::vector<float> floats) {
  ops_.push_back(
      {opcode, std::move(inputs), std::move(outputs), std::move(ints), std::move(floats)});
}

void GraphBuilder::output(std::uint32_t id) { outputs_.push_back(id); }

void GraphBuilder::list_input(std::uint32_t id) { inputs_.push_back(id); }

std::vector<std::byte> GraphBuilder::build() const {
  // Offsets are assigned in a copy, so build() leaves the declarations untouched and can be called
  // again with the same result.
  std::vector<SlotDecl> slots = slots_;
  const std::size_t n_ops = ops_.size();
  // Roots through views (a cycle or a bad base leaves the slot as its own root).
  auto root_of = [&](std::uint32_t id) {
    std::uint32_t at = id;
    // A chain without a cycle passes through each slot at most once, so this many links are enough
    // to reach any root.
    for (std::size_t links = 0; links <= slots.size(); ++links) {
      if (at >= slots.size() || slots[at].kind != 3) break;
      at = slots[at].value;
    }
    return at < slots.size() && slots[at].kind != 3 ? at : id;
  };
  // Doubles as "no operator writes this" in first and as "nothing to place" in the result of
  // to_plan.
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> first(slots.size(), kNever), last(slots.size(), 0);
  // Maps an operand to the slot the planner must place. Reading a view thereby extends the life of
  // its root, while inputs, weights, fixed tensors and ids out of range are left out.
  auto to_plan = [&](std::uint32_t id) {
    if (id >= slots.size()) return kNever;
    const std::uint32_t r = root_of(id);
    return slots[r].kind == 2 && !slots[r].placed ? std::size_t{r} : kNever;
  };
  for (std::size_t k = 0; k < n_ops; ++k) {
    for (auto id : ops_[k].outputs) {
      // Only the first write counts, so a tensor written by several operators keeps the range it
      // got at the first.
      if (auto r = to_plan(id); r != kNever && first[r] == kNever) first[r] = k;
    }
    for (auto id : ops_[k].inputs) {
      if (auto r = to_plan(id); r != kNever) last[r] = std::max(last[r], k);
    }
  }
  for (auto id : outputs_) {
    // No operator index reaches n_ops, so a graph output is never released.
    if (auto r = to_plan(id); r != kNever) last[r] = n_ops;
  }
  std::vector<std::uint32_t> early;
  for (std::uint32_t id = 0; id < slots.size(); ++id) {
    if (slots[id].kind == 2 && !slots[id].placed && first[id] == kNever) {
      first[id] = 0;
      last[id] = n_ops;
      early.push_back(id);
    }
  }
  // Planned tensors start behind the furthest fixed one and do not use gaps before it. With a
  // fixed tensor of 4 values at offset 10, planning starts at 14.
  std::uint64_t arena_len = 0;
  for (const auto& s : slots) {
    if (s.kind == 2 && s.placed) arena_len = std::max(arena_len, s.value + count(s.dims));
  }
  std::vector<Block> free_blocks;
  std::vector<bool> live(slots.size(), false);
  auto place = [&](std::uint32_t id) {
    const std::uint64_t size = count(slots[id].dims);
    live[id] = true;
    if (size == 0) {
      slots[id].value = 0;
      return;
    }
    // The list is sorted by offset, so the first block that fits is also the lowest. Taking 1
    // value from a block of 3 at offset 0 leaves 2 at offset 1.
    for (std::size_t b = 0; b < free_blocks.size(); ++b) {
      if (free_blocks[b].size < size) continue;
      slots[id].value = static_cast<std::uint32_t>(free_blocks[b].offset);
      free_blocks[b].offset += size;
      free_blocks[b].size -= size;
      if (free_blocks[b].size == 0) free_blocks.erase(free_blocks.begin() + static_cast<long>(b));
      return;
    }
    // A free block that touches the arena's end but is too small is not extended; the whole tensor
    // goes behind it.
    slots[id].value = static_cast<std::uint32_t>(arena_len);
    arena_len += size;
  };
  // Keeps the free list sorted and free of touching neighbours. With free ranges 0-1 and 5,
  // releasing 2-4 first absorbs 5 and then joins 0-1, leaving one block of 6 values at offset 0.
  auto release = [&](std::uint32_t id) {
    live[id] = false;
    const std::uint64_t size = count(slots[id].dims);
    if (size == 0) return;
    Block block{slots[id].value, size};
    auto at = std::lower_bound(free_blocks.begin(), free_blocks.end(), block,
                               [](const Block& a, const Block& b) { return a.offset < b.offset; });
    at = free_blocks.insert(at, block);
    if (at + 1 != free_blocks.end() && at->offset + at->size == (at + 1)->offset) {
      at->size += (at + 1)->size;
      free_blocks.erase(at + 1);
    }
    if (at != free_blocks.begin() && (at - 1)->offset + (at - 1)->size == at->offset) {
      (at - 1)->size += at->size;
      free_blocks.erase(at);
    }
  };
  for (auto id : early) place(id);
  for (std::size_t k = 0; k < n_ops; ++k) {
    for (std::uint32_t id = 0; id < slots.size(); ++id) {
      // A result that nothing reads has last 0, yet it keeps its range through the operator that
      // writes it and is freed at the next one.
      if (live[id] && last[id] < k && first[id] < k) release(id);
    }
    for (auto out : ops_[k].outputs) {
      // The live check stops a second placement when one operator lists the same tensor twice,
      // directly or through a view.
      if (auto r = to_plan(out); r != kNever && first[r] == k && !live[r]) {
        place(static_cast<std::uint32_t>(r));
      }
    }
  }
  // Changes only the declared size; offsets stay as planned, so a test can declare an arena too
  // small for its tensors.
  if (forced_arena_len_) arena_len = *forced_arena_len_;

  Writer w;
  for (char c : {'Q', 'O', 'V', 'T'}) w.put(static_cast<std::uint8_t>(c));
  w.put(std::uint32_t{1});
  w.put(static_cast<std::uint32_t>(slots.size()));
  w.put(static_cast<std::uint32_t>(ops_.size()));
  w.put(static_cast<std::uint32_t>(inputs_.size()));
  w.put(static_cast<std::uint32_t>(outputs_.size()));
  w.put(static_cast<std::uint32_t>(arena_len));
  w.put(static_cast<std::uint32_t>(weights_.size()));
  for (auto id : inputs_) w.put(id);
  for (auto id : outputs_) w.put(id);
  // The section length is unknown until the records are written, so a zero holds its place. The 4
  // subtracted later leaves out the length field itself.
  std::size_t len_at = w.bytes.size();
  w.put(std::uint32_t{0});
  for (const auto& s : slots) {
    w.put(s.kind);
    w.put(static_cast<std::uint8_t>(s.dims.size()));
    // Two reserved bytes, which the parser reads and ignores.
    w.put(std::uint16_t{0});
    w.put(s.value);
    for (auto d : s.dims) w.put(d);
  }
  w.put_len_at(len_at, static_cast<std::uint32_t>(w.bytes.size() - len_at - 4));
  len_at = w.bytes.size();
  w.put(std::uint32_t{0});
  for (const auto& op : ops_) {
    w.put(op.opcode);
    // The integer count comes before the input and output counts, although the integers follow
    // both id lists. read_op() expects exactly this order.
    w.put(static_cast<std::uint16_t>(op.int_attrs.size()));
    w.put(static_cast<std::uint16_t>(op.inputs.size()));
    w.put(static_cast<std::uint16_t>(op.outputs.size()));
    w.put(static_cast<std::uint16_t>(op.float_attrs.size()));
    for (auto id : op.inputs) w.put(id);
    for (auto id : op.outputs) w.put(id);
    for (auto v : op.int_attrs) w.put(v);
    for (auto v : op.float_attrs) w.put(v);
  }
  w.put_len_at(len_at, static_cast<std::uint32_t>(w.bytes.size() - len_at - 4));
  // Weights have no section length; their count in the header is enough.
  for (float v : weights_) w.put(v);
  return w.bytes;
}

}  // namespace sonvex_infer::testing
