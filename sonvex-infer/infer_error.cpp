/*
 * Renders an error in two forms, a sentence for users and a structural form for diagnostics. Both
 * pick the wording by kind and read only the payload fields that this kind fills in, so a new kind
 * needs a case in each function.
 */
#include "sonvex-infer/infer_error.hpp"

namespace sonvex_infer {

std::string InferError::text() const {
  // Without a default case, compilers can warn when an enumerator is not handled. The return after
  // the switch covers a kind outside the enumeration.
  switch (kind) {
    case Kind::BadMagic:
      return "not an QOVT blob (bad magic)";
    case Kind::BadVersion:
      return fmt::format("unsupported QOVT version {}", value);
    case Kind::Truncated:
      return "QOVT blob truncated";
    case Kind::BadSlot:
      return fmt::format("slot id {} out of range", value);
    case Kind::UnknownOpcode:
      return fmt::format("unknown opcode {}", value);
    case Kind::BadOperand:
      // The reason is inserted as it stands, so it should read well after "for".
      return fmt::format("malformed operands for {}", reason);
    case Kind::BadInputCount:
      return fmt::format("model expects {} inputs, got {}", expected, got);
    case Kind::BadInputLen:
      return fmt::format("input {} expects {} f32 values, got {}", value, expected, got);
    case Kind::LayoutOverlap:
      return fmt::format("arena layout overlap at op {}", value);
    case Kind::BadOutput:
      return fmt::format("output {} unavailable", value);
  }
  return "unknown inference error";
}

std::string InferError::debug() const {
  switch (kind) {
    case Kind::BadMagic:
      return "BadMagic";
    case Kind::BadVersion:
      return fmt::format("BadVersion({})", value);
    case Kind::Truncated:
      return "Truncated";
    case Kind::BadSlot:
      return fmt::format("BadSlot({})", value);
    case Kind::UnknownOpcode:
      return fmt::format("UnknownOpcode({})", value);
    case Kind::BadOperand:
      return fmt::format("BadOperand(\"{}\")", reason);
    case Kind::BadInputCount:
      // Doubled braces print as single ones in fmt, giving BadInputCount { expected: 5, got: 4 }.
      return fmt::format("BadInputCount {{ expected: {}, got: {} }}", expected, got);
    case Kind::BadInputLen:
      return fmt::format("BadInputLen {{ input: {}, expected: {}, got: {} }}", value, expected,
                         got);
    case Kind::LayoutOverlap:
      return fmt::format("LayoutOverlap {{ op: {} }}", value);
    case Kind::BadOutput:
      return fmt::format("BadOutput({})", value);
  }
  return "Unknown";
}

}  // namespace sonvex_infer
