#pragma once
// One runnable instance of a Model: its arena, its scratch buffers and the
// per-operator data prepared at creation (packed GRU weights, and the verdict of
// each operator's checks, which depend on the model alone).
//
//   auto model = Model::parse(blob);            // once per process
//   Session session(*model);                    // once per stage instance
//   session.run(inputs);                        // once per frame
//   session.read_output_into(0, frame);
//
// Thread: one thread at a time per session; sessions of one model are independent.
// Owns: the arena and scratch; borrows the model, which must outlive it, and the
// input buffers for the duration of run(). Once the scratch buffers have grown to
// the largest need (after the first run), run() allocates nothing.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sonvex-infer/infer_error.hpp"
#include "sonvex-infer/model.hpp"
#include "sonvex-infer/ops/data_movement.hpp"
#include "sonvex-infer/ops/kernels.hpp"

namespace sonvex_infer {

class Session {
 public:
  // Cannot fail: a malformed operator is reported by the run that reaches it.
  explicit Session(const Model& model);

  // One value sequence per graph input, in graph-input order. On failure the
  // operators before the failing one have written their results; the next run
  // starts afresh.
  [[nodiscard]] std::expected<void, InferError> run(std::span<const std::span<const float>> inputs);

  // Graph output i, valid until the next run.
  [[nodiscard]] std::expected<std::span<const float>, InferError> output(std::size_t i) const;
  // Copies graph output i into out, which must have exactly its length; writes
  // nothing on failure.
  [[nodiscard]] std::expected<void, InferError> read_output_into(std::size_t i,
                                                                 std::span<float> out) const;

 private:
  [[nodiscard]] ops::Tensor operand(std::uint32_t id) const;
  [[nodiscard]] ops::MutTensor result(std::uint32_t id);
  void execute(std::size_t k);

  const Model* model_;
  std::vector<float> arena_;
  std::vector<std::span<const float>> bound_inputs_;
  std::vector<float> scratch_a_;
  std::vector<float> scratch_b_;
  ops::ResizeTables resize_tables_;
  std::vector<std::optional<ops::PackedGruWeights>> prepared_;
  std::vector<std::optional<InferError>> faults_;
};

}  // namespace sonvex_infer
