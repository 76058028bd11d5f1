#pragma once
// Checks every model blob of ours must pass: the format's storage rules, the
// promises our blob writer makes, the contract of graph inputs and outputs, and
// equal bits from the baseline and the 256-bit kernels.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sonvex-infer/model.hpp"

namespace sonvex_infer::models::testing {

using Shape = std::vector<std::uint32_t>;

struct ModelContract {
  std::string_view name;       // the embedded blob's name
  std::vector<Shape> inputs;   // graph-input order
  std::vector<Shape> outputs;  // graph-output order
};

// One contract per embedded blob.
[[nodiscard]] const std::vector<ModelContract>& embedded_contracts();
[[nodiscard]] const ModelContract* find_contract(std::string_view name);

// From the raw bytes: reserved bytes zero, INPUT slots store 0, the weights end
// at the last byte. From the parsed model: the highest WEIGHT end equals the
// weight count and the highest ARENA end equals arena_len; every slot inside its
// storage; every INPUT slot a graph input; no operator result a view or
// overlapping one of its operands in the arena.
void expect_storage_rules(std::span<const std::byte> blob);

// Input and output counts and shapes.
void expect_contract(const Model& model, const ModelContract& contract);

// Seeded random inputs (scaled by input_scale) through two sessions, one forced
// to the baseline kernels: every output of every frame has the same bits.
void expect_same_bits_in_both_builds(const Model& model, std::size_t frames, std::uint32_t seed,
                                     float input_scale = 1.0f);

}  // namespace sonvex_infer::models::testing
