/*
 * Pins the exact wording of both error forms with a table holding one example per kind, which a
 * single test walks through.
 */
#include "sonvex-infer/infer_error.hpp"

#include <gtest/gtest.h>

namespace sonvex_infer {
namespace {

// The expected strings are written out in full rather than built, so any change of wording,
// spacing or braces fails the test.
struct Case {
  InferError error;
  const char* text;
  const char* debug;
};

const Case kCases[] = {
    {InferError::bad_magic(), "not an QOVT blob (bad magic)", "BadMagic"},
    {InferError::bad_version(2), "unsupported QOVT version 2", "BadVersion(2)"},
    {InferError::truncated(), "QOVT blob truncated", "Truncated"},
    {InferError::bad_slot(7), "slot id 7 out of range", "BadSlot(7)"},
    {InferError::unknown_opcode(26), "unknown opcode 26", "UnknownOpcode(26)"},
    {InferError::bad_operand("too many inputs"), "malformed operands for too many inputs",
     "BadOperand(\"too many inputs\")"},
    {InferError::bad_input_count(5, 4), "model expects 5 inputs, got 4",
     "BadInputCount { expected: 5, got: 4 }"},
    {InferError::bad_input_len(0, 962, 481), "input 0 expects 962 f32 values, got 481",
     "BadInputLen { input: 0, expected: 962, got: 481 }"},
    {InferError::layout_overlap(3), "arena layout overlap at op 3", "LayoutOverlap { op: 3 }"},
    {InferError::bad_output(5), "output 5 unavailable", "BadOutput(5)"},
};

TEST(InferError, ShowsItsTextAndDebugForm) {
  for (const Case& c : kCases) {
    EXPECT_EQ(c.error.text(), c.text);
    // Goes through the fmt formatter specialization, which must give the same text as calling
    // text() directly.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace sonvex_infer
