/*
 * Executes a model's operators in their stored order over one float arena. Construction prepares
 * each operator once, packing constant GRU weights and recording any fault, so that run has only
 * to check and bind its inputs and go through the list. Slot ids become memory in operand and
 * result, which follow a slot to its root in the bound inputs, the weights or the arena. Results
 * stay in the arena and are read through output, so a later run overwrites them. The session keeps
 * a pointer to the model, which must outlive it.
 */
#include "sonvex-infer/session.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "sonvex-infer/opcode.hpp"
#include "sonvex-infer/operator_check.hpp"

namespace sonvex_infer {
namespace {

// A GRU's W and R packed once, when both are constants of the shapes
// [D, 3H, I] and [D, 3H, H].
std::optional<ops::PackedGruWeights> pack(const Model& model, const Op& op) {
  // Anything but a GRU with both matrices present gets no packed form, and execute then passes a
  // null pointer for it.
  if (op.opcode != static_cast<std::uint16_t>(Opcode::Gru) || op.inputs.size() < 3 ||
      op.inputs[1] == kAbsent || op.inputs[2] == kAbsent) {
    return std::nullopt;
  }
  const auto& slots = model.slots();
  const Slot& w = slots[op.inputs[1]];
  const Slot& r = slots[op.inputs[2]];
  // A slot has its own dimensions, but the root says where the values are stored. Both are needed:
  // kind and offset from the root, shape from the slot.
  const Slot& w_root = slots[w.root];
  const Slot& r_root = slots[r.root];
  // Only constants qualify, because values in the arena or the inputs change between runs. The
  // shapes must agree on H: with r.dims[2] = 48, both matrices need 144 rows. The product is taken
  // in 64 bits so that a large H cannot wrap around.
  if (!w_root.is(SlotKind::Weight) || !r_root.is(SlotKind::Weight) || w.dims.size() != 3 ||
      r.dims.size() != 3 || std::uint64_t{r.dims[2]} * 3 != w.dims[1] || w.dims[0] != r.dims[0] ||
      w.dims[1] != r.dims[1]) {
    return std::nullopt;
  }
  const float* weights = model.weights().data();
  return ops::pack_gru_weights(weights + w_root.value, weights + r_root.value, w.dims[0], w.dims[1],
                               w.dims[2], r.dims[2]);
}

}  // namespace

Session::Session(const Model& model)
    : model_(&model),
      arena_(model.arena_len(), 0.0f),
      prepared_(model.operators().size()),
      faults_(model.operators().size()) {
  // Later runs bind exactly this many inputs, so filling the list needs no further allocation.
  bound_inputs_.reserve(model.inputs().size());
  for (std::size_t k = 0; k < model.operators().size(); ++k) {
    // Packing comes first because check_operator takes its result. A fault is only stored here and
    // surfaces when run reaches that operator.
    prepared_[k] = pack(model, model.operators()[k]);
    faults_[k] = check_operator(model, k, prepared_[k]);
  }
}

std::expected<void, InferError> Session::run(std::span<const std::span<const float>> inputs) {
  const auto& graph_inputs = model_->inputs();
  if (inputs.size() != graph_inputs.size()) {
    return std::unexpected(InferError::bad_input_count(graph_inputs.size(), inputs.size()));
  }
  // All lengths are checked before anything is bound or executed, so a rejected call leaves the
  // arena and earlier results as they were.
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const std::uint64_t want = model_->slots()[graph_inputs[j]].numel;
    if (inputs[j].size() != want) {
      return std::unexpected(InferError::bad_input_len(j, want, inputs[j].size()));
    }
  }
  // Only the spans are copied. The caller's floats must stay valid until run returns.
  bound_inputs_.clear();
  bound_inputs_.insert(bound_inputs_.end(), inputs.begin(), inputs.end());
  for (std::size_t k = 0; k < faults_.size(); ++k) {
    // Stops at the first faulty operator; those before it have already written their results to
    // the arena.
    if (faults_[k]) return std::unexpected(*faults_[k]);
    execute(k);
  }
  // The caller may free its buffers now, so no span to them is kept.
  bound_inputs_.clear();
  return {};
}

// Gives an absent operand null data and no elements. For an input the root's value is an index
// into the bound spans; for a weight or the arena it is an offset in floats.
ops::Tensor Session::operand(std::uint32_t id) const {
  if (id == kAbsent) return {};
  const auto& slots = model_->slots();
  const Slot& slot = slots[id];
  const Slot& root = slots[slot.root];
  const float* data = nullptr;
  if (root.is(SlotKind::Input)) {
    data = bound_inputs_[root.value].data();
  } else if (root.is(SlotKind::Weight)) {
    data = model_->weights().data() + root.value;
  } else {
    data = arena_.data() + root.value;
  }
  return {data, slot.dims, slot.numel};
}

// Points into the arena without looking at the root's kind, so it is valid only for slots rooted
// there.
ops::MutTensor Session::result(std::uint32_t id) {
  if (id == kAbsent) return {};
  const auto& slots = model_->slots();
  const Slot& slot = slots[id];
  return {arena_.data() + slots[slot.root].value, slot.dims, slot.numel};
}

// Relies on run having found no fault for this operator; the attribute and operand indexing below
// has no checks of its own.
void Session::execute(std::size_t k) {
  const Op& op = model_->operators()[k];
  // Entries beyond the listed inputs stay empty, so an optional operand that is left off reads as
  // null, just like one marked absent.
  std::array<ops::Tensor, kMaxOperands> in{};
  for (std::size_t i = 0; i < op.inputs.size(); ++i) in[i] = operand(op.inputs[i]);
  const ops::MutTensor y = result(op.outputs.empty() ? kAbsent : op.outputs[0]);
  const auto& ints = op.int_attrs;
  const auto& floats = op.float_attrs;
  switch (static_cast<Opcode>(op.opcode)) {
    case Opcode::Add:
    case Opcode::Sub:
    case Opcode::Mul:
    case Opcode::Div:
    case Opcode::Pow:
      // Opcodes 1 to 5 map to ArithmeticOp by subtracting one, so the two enumerations must keep
      // the same order.
      return ops::arithmetic(static_cast<ops::ArithmeticOp>(op.opcode - 1), in[0], in[1], y);
    case Opcode::Sigmoid:
    case Opcode::Sqrt:
    case Opcode::Log:
      return ops::unary(op.opcode, in[0].data, y.data, in[0].numel);
    case Opcode::Clip: {
      const bool has_min = ints[0] != 0, has_max = ints[1] != 0;
      const float lo = floats[0], hi = floats[1];
      const float* x = in[0].data;
      for (std::uint64_t i = 0; i < in[0].numel; ++i) {
        float v = x[i];
        // Each comparison is written so that a NaN fails it and passes through unchanged. With
        // limits 0 and 6, -2 becomes 0 and 9 becomes 6.
        if (has_min && has_max) {
          v = v < lo ? lo : (v > hi ? hi : v);
        } else if (has_min) {
          v = lo > v ? lo : v;
        } else if (has_max) {
          v = hi < v ? hi : v;
        }
        y.data[i] = v;
      }
      return;
    }
    case Opcode::MatMul:
      return ops::matmul(in[0], in[1], y);
    case Opcode::Conv:
    case Opcode::ConvTranspose: {
      const bool transposed = op.opcode == static_cast<std::uint16_t>(Opcode::ConvTranspose);
      const float* bias = ints[11] != 0 ? in[2].data : nullptr;
      return ops::conv2d(transposed, in[0], in[1], bias, y, conv_attrs(op, transposed), scratch_a_);
    }
    case Opcode::Gru: {
      ops::GruArgs g;
      g.x = in[0];
      g.w = in[1].data;
      g.r = in[2].data;
      // The bias and initial state are null when absent. The second output needs an entry even if
      // unused, marked kAbsent, which result turns into null.
      g.b = in[3].data;
      g.initial_h = in[4].data;
      g.y = result(op.outputs[0]).data;
      g.y_h = result(op.outputs[1]).data;
      g.hidden_size = static_cast<std::uint64_t>(ints[0]);
      g.direction = static_cast<std::uint64_t>(ints[1]);
      g.linear_before_reset = ints[2] != 0;
      g.packed = prepared_[k] ? &*prepared_[k] : nullptr;
      return ops::gru(g, scratch_a_);
    }
    case Opcode::BatchNorm:
      return ops::batch_norm(in[0], in[1].data, in[2].data, in[3].data, in[4].data, y.data,
                             floats[0]);
    case Opcode::LayerNorm: {
      const bool has_bias = op.inputs.size() > 2 && op.inputs[2] != kAbsent;
      return ops::layer_norm(in[0], in[1].data, has_bias, in[2].data, y.data,
                             static_cast<std::uint64_t>(ints[0]), floats[0]);
    }
    case Opcode::Transpose:
      return ops::transpose(in[0], ints, y.data);
    case Opcode::Concat:
      return ops::concat(std::span(in.data(), op.inputs.size()), ints[0], y);
    case Opcode::Slice:
      return ops::slice(in[0], ints, y);
    case Opcode::Pad:
      return ops::pad(in[0], ints, floats[0], y);
    case Opcode::Expand:
      return ops::expand(in[0], y);
    case Opcode::Gather:
      return ops::gather(in[0], ints[0], std::span(ints).subspan(1), y);
    case Opcode::ReduceMean:
    case Opcode::ReduceL2: {
      const bool is_l2 = op.opcode == static_cast<std::uint16_t>(Opcode::ReduceL2);
      // The axes follow a flag and their count: {1, 2, 2, 3} holds two axes, 2 and 3.
      const auto axes = std::span(ints).subspan(2, static_cast<std::size_t>(ints[1]));
      return ops::reduce(is_l2, in[0], axes, ints[0] != 0, y);
    }
    case Opcode::Resize:
      return ops::resize_linear(in[0], y, scratch_a_, scratch_b_, resize_tables_);
    case Opcode::Copy:
      // memcpy must not be given null pointers even for zero bytes, and an empty tensor may have
      // one.
      if (in[0].numel != 0) std::memcpy(y.data, in[0].data, in[0].numel * sizeof(float));
      return;
  }
}

// Returns a view, not a copy: arena values last until the next run, and before the first run they
// are zeros. An output rooted in an input is refused, since run drops its hold on the caller's
// memory.
std::expected<std::span<const float>, InferError> Session::output(std::size_t i) const {
  const auto& outputs = model_->outputs();
  if (i >= outputs.size()) return std::unexpected(InferError::bad_output(i));
  const auto& slots = model_->slots();
  const Slot& slot = slots[outputs[i]];
  const Slot& root = slots[slot.root];
  if (root.is(SlotKind::Weight)) {
    return std::span(model_->weights()).subspan(root.value, slot.numel);
  }
  if (root.is(SlotKind::Arena)) return std::span(arena_).subspan(root.value, slot.numel);
  return std::unexpected(InferError::bad_output(i));
}

std::expected<void, InferError> Session::read_output_into(std::size_t i,
                                                          std::span<float> out) const {
  auto values = output(i);
  if (!values) return std::unexpected(values.error());
  // A wrong length gives the same error as a bad index, and out is left untouched.
  if (values->size() != out.size()) return std::unexpected(InferError::bad_output(i));
  std::copy(values->begin(), values->end(), out.begin());
  return {};
}

}  // namespace sonvex_infer
