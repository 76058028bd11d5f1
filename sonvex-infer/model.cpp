/*
 * Decodes a model blob into slots, operators and weights and refuses it unless every reference and
 * range holds. A bounds-checked reader moves once through the bytes in file order, with the slot
 * and operator sections sharing one routine that checks their declared lengths. Validation runs
 * last, over the complete model; besides checking, it resolves each view to its root and numbers
 * the graph inputs, so a model returned from parsing has both filled in.
 */
#include "sonvex-infer/model.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sonvex_infer {
namespace {

// Reads little-endian fields; every read fails once the bytes run out.
class Reader {
 public:
  // Only views the bytes, so the blob must outlive the reader.
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  // Cannot wrap, because pos_ advances only after a check that enough bytes are left.
  [[nodiscard]] std::size_t left() const { return bytes_.size() - pos_; }
  [[nodiscard]] std::size_t pos() const { return pos_; }

  template <class T>
  [[nodiscard]] bool read(T& out) {
    if (left() < sizeof(T)) return false;
    // Fields may lie at any address, and memcpy avoids an unaligned access.
    std::memcpy(&out, bytes_.data() + pos_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
      out = std::byteswap(out);
    }
    pos_ += sizeof(T);
    return true;
  }

  // Reads n values; the reservation is bounded by what the bytes left can hold.
  template <class T>
  [[nodiscard]] bool read_list(std::uint64_t n, std::vector<T>& out) {
    // Dividing the bytes left avoids the overflow that n * sizeof(T) could hit. With 10 bytes
    // left, at most two 4-byte values are accepted.
    if (n > left() / sizeof(T)) return false;
    out.resize(n);
    for (auto& v : out) {
      if (!read(v)) return false;
    }
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
};

// std::byteswap takes only integers, so a float is read as 32 bits and then reinterpreted.
template <>
bool Reader::read<float>(float& out) {
  std::uint32_t bits = 0;
  if (!read(bits)) return false;
  out = std::bit_cast<float>(bits);
  return true;
}

constexpr std::uint32_t kVersion = 1;
// Far above any storage, and low enough that index arithmetic over a slot's
// dimensions never overflows 64 bits.
constexpr std::uint64_t kMaxExtent = std::uint64_t{1} << 40;

// The product of the dimensions with zeros counted as ones, saturating.
std::uint64_t extent(const std::vector<std::uint32_t>& dims) {
  std::uint64_t n = 1;
  for (const std::uint32_t d : dims) {
    // Skipping zeros keeps an empty slot from hiding huge dimensions: {0, 2^31, 2^31} has no
    // elements, but its extent of 2^62 is still refused by validation.
    if (d != 0 && __builtin_mul_overflow(n, std::uint64_t{d}, &n)) return UINT64_MAX;
  }
  return n;
}
// The fixed part of each record, and so the least it can occupy; read_section() uses it to bound
// the record count.
constexpr std::size_t kSlotHeaderBytes = 8;
constexpr std::size_t kOpHeaderBytes = 10;

std::expected<Slot, InferError> read_slot(Reader& in) {
  Slot slot;
  std::uint8_t ndims = 0;
  std::uint16_t reserved = 0;
  if (!in.read(slot.kind) || !in.read(ndims) || !in.read(reserved) || !in.read(slot.value)) {
    return std::unexpected(InferError::truncated());
  }
  // Read as signed so that a dimension with the top bit set shows up as negative and is refused.
  std::vector<std::int32_t> dims;
  if (!in.read_list(ndims, dims)) return std::unexpected(InferError::truncated());
  slot.dims.reserve(ndims);
  for (std::int32_t d : dims) {
    if (d < 0) return std::unexpected(InferError::truncated());
    slot.dims.push_back(static_cast<std::uint32_t>(d));
  }
  // Saturates rather than wraps: such a slot overruns every storage and
  // validation refuses it.
  slot.numel = extent(slot.dims);
  // The extent treats zeros as ones, so an empty slot needs its element count corrected here. A
  // slot without dimensions keeps 1.
  if (std::find(slot.dims.begin(), slot.dims.end(), 0u) != slot.dims.end()) slot.numel = 0;
  return slot;
}

std::expected<Op, InferError> read_op(Reader& in) {
  Op op;
  std::uint16_t n_int = 0, n_in = 0, n_out = 0, n_float = 0;
  if (!in.read(op.opcode) || !in.read(n_int) || !in.read(n_in) || !in.read(n_out) ||
      !in.read(n_float)) {
    return std::unexpected(InferError::truncated());
  }
  // The lists follow in the order inputs, outputs, integers, floats, which differs from the order
  // of their counts.
  if (!in.read_list(n_in, op.inputs) || !in.read_list(n_out, op.outputs) ||
      !in.read_list(n_int, op.int_attrs) || !in.read_list(n_float, op.float_attrs)) {
    return std::unexpected(InferError::truncated());
  }
  return op;
}

// Reads a section's byte length, then n records that must end exactly there.
template <class Record, class ReadOne>
std::expected<void, InferError> read_section(Reader& in, std::uint32_t n, std::size_t min_bytes,
                                             std::vector<Record>& out, ReadOne read_one) {
  std::uint32_t len = 0;
  if (!in.read(len)) return std::unexpected(InferError::truncated());
  // Computed in 64 bits so that a large length cannot wrap around to a plausible end.
  const std::uint64_t end = static_cast<std::uint64_t>(in.pos()) + len;
  // Bounds the reservation before it is made: with 100 bytes left and records of at least 8, more
  // than 12 are refused at once.
  if (n > in.left() / min_bytes) return std::unexpected(InferError::truncated());
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto record = read_one(in);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  // Catches a length that is too short or too long, as well as records that run past their
  // section.
  if (in.pos() != end) return std::unexpected(InferError::truncated());
  return {};
}

}  // namespace

std::expected<Model, InferError> Model::parse(std::span<const std::byte> blob) {
  Reader in(blob);
  std::uint32_t magic = 0;
  if (!in.read(magic)) return std::unexpected(InferError::truncated());
  // Compares the raw bytes, so the result does not depend on the host's byte order; the read
  // before it ensures that four bytes exist.
  if (std::memcmp(blob.data(), "QOVT", 4) != 0) return std::unexpected(InferError::bad_magic());
  std::uint32_t version = 0;
  if (!in.read(version)) return std::unexpected(InferError::truncated());
  // Checked before any other field, since the layout that follows is only known for this version.
  if (version != kVersion) return std::unexpected(InferError::bad_version(version));
  std::uint32_t n_slots = 0, n_ops = 0, n_inputs = 0, n_outputs = 0, n_weights = 0;
  Model model;
  if (!in.read(n_slots) || !in.read(n_ops) || !in.read(n_inputs) || !in.read(n_outputs) ||
      !in.read(model.arena_len_) || !in.read(n_weights)) {
    return std::unexpected(InferError::truncated());
  }
  if (!in.read_list(n_inputs, model.inputs_) || !in.read_list(n_outputs, model.outputs_)) {
    return std::unexpected(InferError::truncated());
  }
  if (auto r = read_section(in, n_slots, kSlotHeaderBytes, model.slots_, read_slot); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = read_section(in, n_ops, kOpHeaderBytes, model.operators_, read_op); !r) {
    return std::unexpected(r.error());
  }
  if (!in.read_list(n_weights, model.weights_)) return std::unexpected(InferError::truncated());
  if (auto r = model.validate(); !r) return std::unexpected(r.error());
  return model;
}

// The order of the passes matters: roots come first because the later loops index through them,
// and the ids in inputs_ are checked before they are used to mark listed slots.
std::expected<void, InferError> Model::validate() {
  const auto n_slots = static_cast<std::uint64_t>(slots_.size());
  const auto view = static_cast<std::uint8_t>(SlotKind::View);
  // Views: follow the bases to the first non-view; a cycle outlasts n_slots + 1 links.
  for (std::uint32_t id = 0; id < n_slots; ++id) {
    std::uint32_t at = id;
    std::uint64_t links = 0;
    while (slots_[at].kind == view) {
      const std::uint32_t next = slots_[at].value;
      // A view that is its own base, in a model of one slot, passes for two links and is refused
      // at the third.
      if (next >= n_slots || links > n_slots) return std::unexpected(InferError::bad_slot(next));
      at = next;
      ++links;
    }
    slots_[id].root = at;
  }
  // Graph inputs: a slot listed twice keeps its later position.
  for (std::size_t j = 0; j < inputs_.size(); ++j) {
    const std::uint32_t id = inputs_[j];
    if (id >= n_slots) return std::unexpected(InferError::bad_slot(id));
    if (!slots_[id].is(SlotKind::Input)) {
      return std::unexpected(InferError::bad_operand("graph input is not an INPUT slot"));
    }
    // From here on the value of an input slot is its position in the input list, not an offset.
    slots_[id].value = static_cast<std::uint32_t>(j);
  }
  for (const std::uint32_t id : outputs_) {
    if (id >= n_slots) return std::unexpected(InferError::bad_slot(id));
    // Tested on the root, so a view of an input is refused as well.
    if (slots_[slots_[id].root].is(SlotKind::Input)) {
      return std::unexpected(
          InferError::bad_operand("graph output aliases an input (compiler must emit COPY)"));
    }
  }
  for (std::size_t k = 0; k < operators_.size(); ++k) {
    const Op& op = operators_[k];
    for (const auto* list : {&op.inputs, &op.outputs}) {
      for (const std::uint32_t id : *list) {
        // kAbsent marks an operand left out and is exempt from the range check; the graph input
        // and output lists have no such exemption.
        if (id != kAbsent && id >= n_slots) return std::unexpected(InferError::bad_slot(id));
      }
    }
    for (const std::uint32_t id : op.outputs) {
      if (id == kAbsent) continue;
      // Results may be written through a view, but the storage behind it must be the arena, so
      // operators cannot declare weights or inputs as results.
      const Slot& root = slots_[slots_[id].root];
      if (!root.is(SlotKind::Arena)) {
        return std::unexpected(InferError::bad_operand("op output is not an ARENA slot"));
      }
      // Checks the end of the result against the arena, not against other tensors. In an arena of
      // 12, three values at offset 9 fit, while at offset 10 the operator is reported.
      if (static_cast<std::uint64_t>(root.value) + slots_[id].numel > arena_len_) {
        return std::unexpected(InferError::layout_overlap(k));
      }
    }
  }
  // Storage bounds, so that no run can leave the weights, the arena or a caller's
  // buffer: every slot, a view included, fits its root's storage, and every INPUT
  // slot is a listed graph input.
  std::vector<bool> listed(slots_.size(), false);
  for (const std::uint32_t id : inputs_) listed[id] = true;
  for (std::uint32_t id = 0; id < n_slots; ++id) {
    const Slot& slot = slots_[id];
    const Slot& root = slots_[slot.root];
    const std::uint64_t start = root.value;
    bool fits = extent(slot.dims) <= kMaxExtent;
    if (root.is(SlotKind::Input)) {
      // The start is not used here, since for an input it is a list position; a view of an input
      // must simply not be larger than the input.
      fits = fits && listed[slot.root] && slot.numel <= root.numel;
    } else if (root.is(SlotKind::Weight)) {
      // The size is compared first so that the subtraction cannot wrap. With 10 weights, a slot of
      // 4 may start at 6 at the latest.
      fits = fits && slot.numel <= weights_.size() && start <= weights_.size() - slot.numel;
    } else if (root.is(SlotKind::Arena)) {
      fits = fits && slot.numel <= arena_len_ && start <= arena_len_ - slot.numel;
    }
    if (!fits) return std::unexpected(InferError::bad_slot(id));
  }
  return {};
}

}  // namespace sonvex_infer
