#pragma once
// What a Session checks of each operator once, when it is created: everything the
// run would otherwise find operator by operator (the operand kinds and counts, the
// opcode, the attributes), and that the operands' shapes keep each kernel inside
// its operands and result. A run reports the first failing operator's error when
// it reaches that operator.
#include <cstddef>
#include <optional>

#include "sonvex-infer/infer_error.hpp"
#include "sonvex-infer/model.hpp"
#include "sonvex-infer/ops/kernels.hpp"

namespace sonvex_infer {

// The GRU's packed weights, when given, must match the shapes the kernel uses;
// a mismatching entry is dropped (the kernel then transposes the weights itself).
[[nodiscard]] std::optional<InferError> check_operator(
    const Model& model, std::size_t k, std::optional<ops::PackedGruWeights>& packed);

// ConvAttrs from CONV's (12) or CONV_TRANSPOSE's (14) integer attributes.
[[nodiscard]] ops::ConvAttrs conv_attrs(const Op& op, bool transposed);

}  // namespace sonvex_infer
