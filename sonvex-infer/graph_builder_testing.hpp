#pragma once
// Builds model blobs for tests and benchmarks: slots and operators are declared in
// execution order and build() places every unplaced arena tensor by lifetime and
// writes the blob. tools/qovt/qovt.py writes the same bytes for the same graph.
//
// Planner: at operator k, the tensors last read before k are freed (in slot id
// order), then the results first written by k are placed at the lowest free
// offset that holds them (first fit; else at the arena's end). A result is
// placed while its operands are still live, so it never overlaps them. Tensors
// that no operator writes live from the start; graph outputs live to the end.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <vector>

#include "sonvex-infer/model.hpp"
#include "sonvex-infer/opcode.hpp"

namespace sonvex_infer {

// Lets test failures show an error's structure.
inline void PrintTo(const InferError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace sonvex_infer

namespace sonvex_infer::testing {

class GraphBuilder {
 public:
  using Dims = std::vector<std::uint32_t>;

  // A graph input, appended to the graph input list.
  std::uint32_t input(Dims dims);
  // Constants, appended to the weights.
  std::uint32_t weight(Dims dims, std::vector<float> values);
  // An arena tensor that build() places.
  std::uint32_t tensor(Dims dims);
  // An arena tensor at a fixed offset (the planner leaves it alone).
  std::uint32_t arena_at(Dims dims, std::uint32_t offset);
  std::uint32_t view(std::uint32_t base, Dims dims);
  // Any slot record, for blobs the reader must refuse or pass through.
  std::uint32_t raw_slot(std::uint8_t kind, Dims dims, std::uint32_t value);

  void op(Opcode code, std::vector<std::uint32_t> inputs, std::vector<std::uint32_t> outputs,
          std::vector<std::int64_t> ints = {}, std::vector<float> floats = {});
  void raw_op(std::uint16_t opcode, std::vector<std::uint32_t> inputs,
              std::vector<std::uint32_t> outputs, std::vector<std::int64_t> ints = {},
              std::vector<float> floats = {});
  void output(std::uint32_t id);
  // Lists a slot as a graph input without creating it.
  void list_input(std::uint32_t id);
  // The arena size to declare, in place of the planned one.
  void force_arena_len(std::uint32_t n) { forced_arena_len_ = n; }

  [[nodiscard]] std::vector<std::byte> build() const;

 private:
  struct SlotDecl {
    std::uint8_t kind;
    Dims dims;
    std::uint32_t value;
    bool placed;
  };
  std::vector<SlotDecl> slots_;
  std::vector<Op> ops_;
  std::vector<std::uint32_t> inputs_, outputs_;
  std::vector<float> weights_;
  std::optional<std::uint32_t> forced_arena_len_;
};

}  // namespace sonvex_infer::testing
