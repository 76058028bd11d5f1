/*
 * Decides whether one operator can run inside its operands, its results and fixed limits on
 * scratch and work. check_operator first settles slot kinds, operand counts, attribute counts of
 * the convolutions, ranks and storage sharing, then hands the operator to the shape check of its
 * opcode. An empty optional means that it passed. The helpers mul and sum saturate instead of
 * wrapping, so an overflowing size fails its comparison rather than looking small. The shape
 * checks index operands and axes directly, so they depend on the earlier steps having succeeded.
 */
#include "sonvex-infer/operator_check.hpp"

#include <algorithm>
#include <array>

#include "sonvex-infer/opcode.hpp"
#include "sonvex-infer/ops/data_movement.hpp"

namespace sonvex_infer {
namespace {

using ops::Dims;
using std::uint64_t;

// Far above the models' needs; keeps scratch growth and loop bounds sane.
constexpr uint64_t kMaxScratch = uint64_t{1} << 26;
// Two kernel sides at this limit multiply to 2^40, so the number of taps cannot overflow 64 bits.
constexpr uint64_t kMaxConvParameter = uint64_t{1} << 20;
// Multiply-adds one operator may cost: thousands of times the models' largest,
// so that a malformed blob cannot stall a run for hours.
constexpr uint64_t kMaxWork = uint64_t{1} << 32;

// Also returned when an operator exceeds a scratch or work limit, not just when shapes disagree.
const InferError kShapes = InferError::bad_operand("mismatched shapes");
const InferError kAttrs = InferError::bad_operand("missing attributes");

// a × b × ..., or UINT64_MAX when it overflows.
uint64_t mul(std::initializer_list<uint64_t> factors) {
  uint64_t n = 1;
  for (const uint64_t f : factors) {
    // A zero met after the overflow no longer changes the answer, while one met before it makes
    // the product 0.
    if (__builtin_mul_overflow(n, f, &n)) return UINT64_MAX;
  }
  return n;
}

// a + b + ..., or UINT64_MAX when it overflows.
uint64_t sum(std::initializer_list<uint64_t> terms) {
  uint64_t n = 0;
  for (const uint64_t t : terms) {
    if (__builtin_add_overflow(n, t, &n)) return UINT64_MAX;
  }
  return n;
}

// The ranks must agree too: {3} and {1, 3} are different here.
bool same(Dims a, Dims b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Each of the operand's axes, aligned to the last of y's, is 1 or y's size.
bool broadcasts(Dims operand, Dims y) {
  if (operand.size() > y.size()) return false;
  // For operand {3, 1} and y {2, 3, 4}, lead is 1: the 3 meets y's 3, and the 1 stretches over y's
  // 4.
  const std::size_t lead = y.size() - operand.size();
  for (std::size_t k = 0; k < operand.size(); ++k) {
    if (operand[k] != 1 && operand[k] != y[lead + k]) return false;
  }
  return true;
}

// Reads the operator's slots; present() and the accessors follow its id lists.
class OpView {
 public:
  OpView(const Model& model, const Op& op) : model_(model), op_(op) {}

  [[nodiscard]] bool present(std::size_t i) const {
    return i < op_.inputs.size() && op_.inputs[i] != kAbsent;
  }
  [[nodiscard]] bool result_present(std::size_t i) const {
    return i < op_.outputs.size() && op_.outputs[i] != kAbsent;
  }
  // Indexes straight through the id, so the operand must be present. Required operands are
  // confirmed by check_operator; optional ones need a present() test first.
  [[nodiscard]] const Slot& in(std::size_t i) const { return model_.slots()[op_.inputs[i]]; }
  [[nodiscard]] const Slot& out(std::size_t i) const { return model_.slots()[op_.outputs[i]]; }
  [[nodiscard]] Dims dims(std::size_t i) const { return in(i).dims; }
  [[nodiscard]] uint64_t numel(std::size_t i) const { return in(i).numel; }
  [[nodiscard]] const Op& op() const { return op_; }
  [[nodiscard]] const std::vector<std::int64_t>& ints() const { return op_.int_attrs; }

 private:
  // References only, so a view must not outlive its model or operator.
  const Model& model_;
  const Op& op_;
};

using Check = std::optional<InferError>;

// A one-element operand is accepted beside a same-shaped partner whatever its rank: {1, 1, 1} with
// {5} passes here, although broadcasts would refuse the longer operand.
Check check_arithmetic(const OpView& v) {
  const Dims a = v.dims(0), b = v.dims(1), y = v.out(0).dims;
  if (same(a, y) && same(b, y)) return {};
  if (same(a, y) && v.numel(1) == 1) return {};
  if (same(b, y) && v.numel(0) == 1) return {};
  // A result without axes holds a single value, so each operand must supply at least one.
  if (y.empty()) return v.numel(0) >= 1 && v.numel(1) >= 1 ? Check{} : kShapes;
  return broadcasts(a, y) && broadcasts(b, y) ? Check{} : kShapes;
}

Check check_matmul(const OpView& v) {
  const Dims a = v.dims(0), b = v.dims(1), y = v.out(0).dims;
  if (y.size() < 2 || a.empty()) return kShapes;
  const std::size_t batch_axes = y.size() - 2;
  // Must precede batch_strides, which subtracts the operand's batch axes from batch_axes; a longer
  // operand would make that unsigned difference wrap.
  if (a.size() > y.size() || b.size() > y.size()) return kShapes;
  const uint64_t m = y[y.size() - 2], n = y.back(), k = a.back();
  const uint64_t batches = ops::dims_product(y, 0, batch_axes);
  // An empty product has nothing to read. Leaving here also keeps y[j] - 1 below from wrapping on
  // an axis of size zero.
  if (m == 0 || n == 0 || batches == 0) return {};
  const ops::Strides sa = ops::batch_strides(a, batch_axes);
  const ops::Strides sb = ops::batch_strides(b, batch_axes);
  // The last batch's matrices must end inside A and B.
  ops::UInt128 end_a = static_cast<ops::UInt128>(m) * k;
  // With y {4, 2, 3}, A {4, 2, 5} and B {5, 3}, k is 5: end_a grows from 10 by 3 × 10 to 40, all
  // of A, while end_b stays 15 because B has no batch axis to move along. The products are taken
  // in 128 bits, which hold any product of two 64-bit sizes.
  ops::UInt128 end_b = static_cast<ops::UInt128>(k) * n;
  for (std::size_t j = 0; j < batch_axes; ++j) {
    end_a += static_cast<ops::UInt128>(y[j] - uint64_t{1}) * sa[j];
    end_b += static_cast<ops::UInt128>(y[j] - uint64_t{1}) * sb[j];
  }
  if (end_a > v.numel(0) || end_b > v.numel(1)) return kShapes;
  return mul({batches, m, n, k}) <= kMaxWork ? Check{} : kShapes;
}

// Derives the sizes from the attributes and the channel axes, then compares their products with
// the element counts of the slots. conv_attrs reads attributes by position, so their number must
// have been checked before.
Check check_conv(const OpView& v, bool transposed) {
  const Op& op = v.op();
  const ops::ConvAttrs a = conv_attrs(op, transposed);
  const Dims x = v.dims(0), w = v.dims(1);
  const Dims y = v.out(0).dims;
  if (x.size() < 4 || y.size() < 4 || w.size() < (transposed ? 2u : 1u)) return kShapes;
  for (const uint64_t p : {a.kernel_h, a.kernel_w}) {
    if (p > kMaxConvParameter) return kShapes;
  }
  // Zero has to be refused here because group is a divisor just below. A negative attribute has
  // become a huge unsigned value by now and fails the upper limit.
  for (const uint64_t p : {a.stride_h, a.stride_w, a.dilation_h, a.dilation_w, a.group}) {
    if (p == 0 || p > kMaxConvParameter) return kShapes;
  }
  const uint64_t n = x[0], c_in = x[1], h_in = x[2], w_in = x[3], h_out = y[2], w_out = y[3];
  if (c_in % a.group != 0) return kShapes;
  const uint64_t cg = c_in / a.group;
  if (!transposed && w[0] % a.group != 0) return kShapes;
  const uint64_t cout_g = transposed ? w[1] : w[0] / a.group;
  const uint64_t c_out = cout_g * a.group;
  if (mul({n, c_in, h_in, w_in}) > v.numel(0)) return kShapes;
  if (mul({n, c_out, h_out, w_out}) > v.out(0).numel) return kShapes;
  // For x {1, 4, 10, 10} and w {8, 2, 3, 3} in 2 groups: cg = 2, cout_g = 4, c_out = 8 and taps =
  // 9, so operand 1 must hold 8 × 2 × 9 = 144 values.
  const uint64_t taps = mul({a.kernel_h, a.kernel_w});
  const uint64_t weights = transposed ? mul({c_in, cout_g, taps}) : mul({c_out, cg, taps});
  if (weights > v.numel(1)) return kShapes;
  // A nonzero attribute 11 calls for a third operand with one value per output channel;
  // required_operands has used the same flag to insist that it is present.
  if (op.int_attrs[11] != 0 && c_out > v.numel(2)) return kShapes;
  // Transposed work is counted from the input positions, ordinary work from the output positions.
  const uint64_t work =
      transposed ? sum({mul({n, c_in, h_in, w_in, taps}), mul({n, c_in, h_in, w_in, cout_g, taps})})
                 : sum({mul({n, c_out, h_out, w_out, cg, taps}), mul({n, c_out, h_out, taps})});
  if (work > kMaxWork) return kShapes;
  // Two strategies carry extra limits: Pointwise may not produce a larger plane than it reads, and
  // the product cg × taps × h_out × w_out of General is held to the scratch limit.
  switch (ops::conv_strategy(transposed, x, w, a)) {
    case ops::ConvStrategy::Pointwise:
      if (mul({h_out, w_out}) > mul({h_in, w_in})) return kShapes;
      break;
    case ops::ConvStrategy::General:
      if (mul({cg, taps, h_out, w_out}) > kMaxScratch) return kShapes;
      break;
    default:
      break;
  }
  return {};
}

// ints[0] is the hidden size; ints[1] selects two directions when it is 2 and one otherwise.
// Operands 3 and 4 and both results are measured only when present.
Check check_gru(const OpView& v, std::optional<ops::PackedGruWeights>& packed) {
  const auto& ints = v.ints();
  if (ints.size() < 3) return kAttrs;
  const Dims x = v.dims(0);
  if (x.size() < 3 || ints[0] < 0 || static_cast<uint64_t>(ints[0]) > kMaxConvParameter) {
    return kShapes;
  }
  const uint64_t h = static_cast<uint64_t>(ints[0]), gates = 3 * h;
  const uint64_t d = ints[1] == 2 ? 2 : 1;
  const uint64_t s = x[0], batch = x[1], i = x[2];
  // Packed weights with more directions than needed are kept, but the other sizes must match
  // exactly. Dropping them does not fail the operator.
  if (packed && (packed->directions < d || packed->gates != gates || packed->input_size != i ||
                 packed->hidden != h)) {
    packed.reset();
  }
  if (mul({s, batch, i}) > v.numel(0)) return kShapes;
  // One direction with h = 64 and i = 40 gives gates = 192: operand 1 needs 192 × 40 = 7680
  // values, operand 2 needs 192 × 64 = 12288, and operand 3, if present, 2 × 192 = 384.
  if (mul({d, gates, i}) > v.numel(1) || mul({d, gates, h}) > v.numel(2)) return kShapes;
  if (v.present(3) && mul({d, 2 * gates}) > v.numel(3)) return kShapes;
  if (v.present(4) && mul({d, batch, h}) > v.numel(4)) return kShapes;
  if (v.result_present(0) && mul({s, d, batch, h}) > v.out(0).numel) return kShapes;
  if (v.result_present(1) && mul({d, batch, h}) > v.out(1).numel) return kShapes;
  const uint64_t scratch =
      mul({gates, i}) + mul({gates, h}) + mul({s, batch, gates}) + mul({6, batch, h}) + gates;
  if (scratch > kMaxScratch) return kShapes;
  return mul({d, s, batch, gates, i + h}) <= kMaxWork ? Check{} : kShapes;
}

Check check_reduce(const OpView& v) {
  const auto& ints = v.ints();
  // ints[1] counts the axes listed from ints[2] on. The length is tested first because size - 2
  // would wrap for a shorter list.
  if (ints.size() < 2 || ints[1] < 0 || static_cast<uint64_t>(ints[1]) > ints.size() - 2) {
    return kAttrs;
  }
  const Dims x = v.dims(0);
  const auto r = static_cast<std::int64_t>(x.size());
  const std::span<const std::int64_t> axes(ints.data() + 2, static_cast<std::size_t>(ints[1]));
  std::array<bool, ops::kMaxAxes> reduced{};
  std::int64_t only = -1;
  for (std::int64_t a : axes) {
    // Negative axes count from the end: with four axes, -1 becomes 3.
    if (a < 0) a += r;
    if (a < 0 || a >= static_cast<std::int64_t>(ops::kMaxAxes)) return kShapes;
    reduced[static_cast<std::size_t>(a)] = true;
    only = a;
  }
  const uint64_t m = v.out(0).dims.empty() ? 1 : v.out(0).numel;
  // Reducing the last axis alone is bounded from the result's side: m rows of x.back() values each
  // must lie inside the operand.
  if (axes.size() == 1 && only == r - 1)
    return mul({m, x.back()}) <= v.numel(0) ? Check{} : kShapes;
  // Here x {2, 3, 4, 5} needs room for 2 × 4 × 5 = 40 results.
  if (axes.size() == 1 && only == 1 && r == 4) {
    return mul({x[0], x[2], x[3]}) <= m ? Check{} : kShapes;
  }
  uint64_t kept = 1;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (!reduced[k]) kept *= x[k];
  }
  return (kept <= m || v.numel(0) == 0) ? Check{} : kShapes;
}

Check check_concat(const OpView& v) {
  if (v.ints().empty()) return kAttrs;
  const Dims y = v.out(0).dims;
  const std::int64_t axis = v.ints()[0];
  if (axis < 0 || axis >= static_cast<std::int64_t>(y.size())) return kShapes;
  const auto a = static_cast<std::size_t>(axis);
  // Both products come from the result's shape, as they do in concat, so each operand is measured
  // by the blocks that will be read from it and not by its own remaining axes.
  const uint64_t inner = ops::dims_product(y, a + 1, y.size());
  const uint64_t outer = ops::dims_product(y, 0, a);
  uint64_t along = 0;
  for (std::size_t q = 0; q < v.op().inputs.size(); ++q) {
    if (v.dims(q).size() < a + 1) return kShapes;
    const uint64_t h = v.dims(q)[a];
    along += h;
    if (mul({outer, h, inner}) > v.numel(q)) return kShapes;
  }
  // For y {2, 5} joined along axis 1, operands 2 and 3 wide fill a row exactly; a wider one would
  // run into the next row.
  return along <= y[a] ? Check{} : kShapes;
}

Check check_slice(const OpView& v) {
  const Dims x = v.dims(0);
  if (x.empty()) return kShapes;
  // slice returns at once for an empty result, so its attributes need no plan.
  if (v.out(0).numel == 0) return {};
  ops::SliceWalk walk;
  if (!ops::plan_slice(x, v.ints(), walk)) return kShapes;
  uint64_t n = 1;
  for (std::size_t k = 0; k < x.size(); ++k) n = mul({n, static_cast<uint64_t>(walk.size[k])});
  // The counts must be equal, because slice takes its number of steps from y.numel and not from
  // the walk.
  return n == v.out(0).numel ? Check{} : kShapes;
}

Check check_pad(const OpView& v) {
  const Dims x = v.dims(0), y = v.out(0).dims;
  if (x.empty()) return kShapes;
  // Only the leading attributes are read, one offset per axis; the padding after the data follows
  // from y's size.
  if (v.ints().size() < x.size() || v.op().float_attrs.empty()) return kAttrs;
  if (y.size() != x.size()) return kShapes;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const std::int64_t begin = v.ints()[k];
    // An axis of 3 inside one of 8 allows offsets 0 to 5. The signed difference turns negative
    // when y is the smaller, and then no offset passes.
    if (begin < 0 || begin > std::int64_t{y[k]} - std::int64_t{x[k]}) return kShapes;
  }
  return {};
}

Check check_expand(const OpView& v) {
  const Dims y = v.out(0).dims;
  if (y.empty()) return v.numel(0) >= 1 ? Check{} : kShapes;
  // Matches the shortcut in expand, which copies straight through when the counts agree, whatever
  // the shapes.
  if (v.numel(0) == v.out(0).numel) return {};
  return broadcasts(v.dims(0), y) ? Check{} : kShapes;
}

Check check_gather(const OpView& v) {
  if (v.ints().empty()) return kAttrs;
  const Dims x = v.dims(0);
  const auto r = static_cast<std::int64_t>(x.size());
  std::int64_t axis = v.ints()[0];
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return kShapes;
  const auto a = static_cast<std::size_t>(axis);
  const std::int64_t d = x[a];
  // The first attribute is the axis and the rest are indices, where negative ones count from the
  // end: d = 4 allows -4 to 3, and d = 0 allows none.
  for (std::size_t i = 1; i < v.ints().size(); ++i) {
    if (v.ints()[i] < -d || v.ints()[i] >= d) return kShapes;
  }
  // Five indices on axis 1 of x {2, 4, 3} need 2 × 5 × 3 = 30 result values.
  const uint64_t need =
      mul({ops::dims_product(x, 0, a), v.ints().size() - 1, ops::dims_product(x, a + 1, x.size())});
  return need <= v.out(0).numel ? Check{} : kShapes;
}

Check check_resize(const OpView& v) {
  const Dims x = v.dims(0), y = v.out(0).dims;
  if (y.size() < x.size()) return kShapes;
  bool changed = false;
  uint64_t bound = 1, result = 1;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (x[k] != y[k]) {
      changed = true;
      // Interpolation needs a source value; resize_linear would otherwise clamp to a last index of
      // -1.
      if (x[k] == 0) return kShapes;
    }
    // Axes are resized one after another, so a step between can be larger than both ends: {2, 8}
    // to {8, 2} passes through {8, 8}, and the bound is 64, not 16.
    bound = mul({bound, std::max(x[k], y[k])});
    result = mul({result, y[k]});
  }
  if (!changed) return v.numel(0) == v.out(0).numel ? Check{} : kShapes;
  return bound <= kMaxScratch && result <= v.out(0).numel ? Check{} : kShapes;
}

// Operands each opcode requires, by position.
std::size_t required_operands(Opcode code, const Op& op) {
  switch (code) {
    case Opcode::Add:
    case Opcode::Sub:
    case Opcode::Mul:
    case Opcode::Div:
    case Opcode::Pow:
    case Opcode::MatMul:
    case Opcode::LayerNorm:
      return 2;
    case Opcode::Conv:
    case Opcode::ConvTranspose:
      // Reads attribute 11 directly, so the attribute count must be checked before this function
      // is called.
      return op.int_attrs[11] != 0 ? 3 : 2;
    case Opcode::Gru:
      return 3;
    case Opcode::BatchNorm:
      return 5;
    default:
      return 1;
  }
}

bool overlaps(const Slot& a, const Slot& root_a, const Slot& b, const Slot& root_b) {
  if (a.numel == 0 || b.numel == 0) return false;
  // A slot's start is taken from its root and its length from the slot itself. The ranges are
  // half-open, so 16 values at 0 and 8 values at 16 touch without overlapping.
  const uint64_t a0 = root_a.value, b0 = root_b.value;
  return a0 < b0 + b.numel && b0 < a0 + a.numel;
}

}  // namespace

ops::ConvAttrs conv_attrs(const Op& op, bool transposed) {
  const auto& v = op.int_attrs;
  // Negative values wrap to huge ones, -1 to 2^64 - 1, which check_conv then refuses.
  auto u = [&](std::size_t i) { return static_cast<uint64_t>(v[i]); };
  // Keeps the low 32 bits as a signed number, so a negative pad such as -1 stays -1.
  auto cut = [&](std::size_t i) { return static_cast<std::int32_t>(static_cast<uint32_t>(v[i])); };
  ops::ConvAttrs a;
  a.kernel_h = u(0);
  a.kernel_w = u(1);
  a.stride_h = u(2);
  a.stride_w = u(3);
  a.dilation_h = u(4);
  a.dilation_w = u(5);
  a.pad_top = cut(6);
  a.pad_left = cut(7);
  a.pad_bottom = cut(8);
  a.pad_right = cut(9);
  a.group = u(10);
  // Ordinary convolutions may end after attribute 11, so positions 12 and 13 are touched only for
  // transposed ones.
  a.output_padding_h = transposed ? u(12) : 0;
  a.output_padding_w = transposed ? u(13) : 0;
  return a;
}

// Returns the first rule operator k breaks. The order matters: counts and presence are settled
// before ranks, and ranks before the shape checks, which use tables of kMaxAxes entries. Slot ids
// other than kAbsent are used as indices and must be in range already.
std::optional<InferError> check_operator(const Model& model, std::size_t k,
                                         std::optional<ops::PackedGruWeights>& packed) {
  const Op& op = model.operators()[k];
  const auto& slots = model.slots();
  if (op.inputs.size() > kMaxOperands) return InferError::bad_operand("too many inputs");
  for (const std::uint32_t id : op.inputs) {
    if (id == kAbsent) continue;
    // A view is judged by the storage of its root, not by its own kind.
    const Slot& root = slots[slots[id].root];
    if (!root.is(SlotKind::Input) && !root.is(SlotKind::Weight) && !root.is(SlotKind::Arena)) {
      return InferError::bad_slot(id);
    }
  }
  if (op.outputs.size() > 2) return InferError::bad_operand("too many outputs");
  if (op.opcode < kFirstOpcode || op.opcode > kLastOpcode) {
    return InferError::unknown_opcode(op.opcode);
  }
  const auto code = static_cast<Opcode>(op.opcode);
  const OpView v(model, op);
  // The counts are exact because optional operands and results of a Gru keep their position and
  // are marked kAbsent.
  if (code == Opcode::Gru && (op.inputs.size() != 5 || op.outputs.size() != 2)) {
    return InferError::bad_operand("gru inputs/outputs");
  }
  if ((code == Opcode::Conv && op.int_attrs.size() < 12) ||
      (code == Opcode::ConvTranspose && op.int_attrs.size() < 14)) {
    return InferError::bad_operand("conv attrs");
  }
  // check_concat reads the dims of every listed operand without a presence test, so a gap has to
  // be refused here.
  if (code == Opcode::Concat &&
      std::find(op.inputs.begin(), op.inputs.end(), kAbsent) != op.inputs.end()) {
    return InferError::bad_operand("concat null input");
  }
  for (std::size_t i = 0; i < required_operands(code, op); ++i) {
    if (!v.present(i)) return InferError::bad_operand("missing required input");
  }
  // A Gru may leave out either result, so its results are tested one by one in check_gru.
  if (code != Opcode::Gru && !v.result_present(0)) {
    return InferError::bad_operand("missing result");
  }
  // Kernels index with tables of six axes.
  for (std::size_t i = 0; i < op.inputs.size(); ++i) {
    if (v.present(i) && v.dims(i).size() > ops::kMaxAxes) {
      return InferError::bad_operand("more than 6 axes");
    }
  }
  for (std::size_t i = 0; i < op.outputs.size(); ++i) {
    if (v.result_present(i) && v.out(i).dims.size() > ops::kMaxAxes) {
      return InferError::bad_operand("more than 6 axes");
    }
  }
  // Kernels may rely on a result never sharing storage with an operand.
  for (std::size_t o = 0; o < op.outputs.size(); ++o) {
    if (!v.result_present(o)) continue;
    const Slot& out = v.out(o);
    for (std::size_t i = 0; i < op.inputs.size(); ++i) {
      if (!v.present(i)) continue;
      const Slot& root = slots[v.in(i).root];
      // Only operands in the arena are compared with the result; those rooted in an input or a
      // weight are passed over.
      if (root.is(SlotKind::Arena) && overlaps(out, slots[out.root], v.in(i), root)) {
        return InferError::layout_overlap(k);
      }
    }
  }
  const auto at_least = [&](const Slot& y, std::uint64_t n) {
    return y.numel >= n ? Check{} : kShapes;
  };
  switch (code) {
    case Opcode::Add:
    case Opcode::Sub:
    case Opcode::Mul:
    case Opcode::Div:
    case Opcode::Pow:
      return check_arithmetic(v);
    case Opcode::Sigmoid:
    case Opcode::Sqrt:
    case Opcode::Log:
    case Opcode::Copy:
      return at_least(v.out(0), v.numel(0));
    case Opcode::Clip:
      if (op.int_attrs.size() < 2 || op.float_attrs.size() < 2) return kAttrs;
      return at_least(v.out(0), v.numel(0));
    case Opcode::MatMul:
      return check_matmul(v);
    case Opcode::Conv:
    case Opcode::ConvTranspose:
      return check_conv(v, code == Opcode::ConvTranspose);
    case Opcode::Gru:
      return check_gru(v, packed);
    case Opcode::BatchNorm: {
      if (op.float_attrs.empty()) return kAttrs;
      const Dims x = v.dims(0);
      if (x.size() < 2 || x[1] == 0) return kShapes;
      // Operands 1 to 4 each hold one value per channel, and x[1] is the channel count.
      for (std::size_t i = 1; i < 5; ++i) {
        if (v.numel(i) < x[1]) return kShapes;
      }
      return at_least(v.out(0), v.numel(0));
    }
    case Opcode::LayerNorm: {
      if (op.int_attrs.empty() || op.float_attrs.empty()) return kAttrs;
      const Dims x = v.dims(0);
      // The cast turns a negative axis into a huge one, which the next test refuses.
      const auto axis = static_cast<uint64_t>(op.int_attrs[0]);
      if (axis > x.size()) return kShapes;
      // The axes from axis on are normalized together: x {2, 10, 64} gives s = 64 for axis 2 and
      // 640 for axis 1. Operand 1, and operand 2 when present, must hold that many values.
      const uint64_t s = ops::dims_product(x, axis, x.size());
      if (s == 0 || v.numel(1) < s || (v.present(2) && v.numel(2) < s)) return kShapes;
      return at_least(v.out(0), v.numel(0));
    }
    case Opcode::Transpose: {
      const Dims x = v.dims(0);
      if (op.int_attrs.size() < x.size()) return kAttrs;
      std::array<bool, ops::kMaxAxes> seen{};
      for (std::size_t i = 0; i < x.size(); ++i) {
        const std::int64_t p = op.int_attrs[i];
        // In range and never repeated over all axes means a true permutation; {0, 2, 2} fails at
        // its second 2.
        if (p < 0 || p >= static_cast<std::int64_t>(x.size()) || seen[p]) return kShapes;
        seen[p] = true;
      }
      return at_least(v.out(0), x.empty() ? 1 : v.numel(0));
    }
    case Opcode::Concat:
      return check_concat(v);
    case Opcode::Slice:
      return check_slice(v);
    case Opcode::Pad:
      return check_pad(v);
    case Opcode::Expand:
      return check_expand(v);
    case Opcode::Gather:
      return check_gather(v);
    case Opcode::ReduceMean:
    case Opcode::ReduceL2:
      return check_reduce(v);
    case Opcode::Resize:
      return check_resize(v);
  }
  return {};
}

}  // namespace sonvex_infer
