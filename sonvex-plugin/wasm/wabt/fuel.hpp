#pragma once
// Fuel metering by rewriting the module: wabt's interpreter has no fuel of its own.
// One mutable i64 counter global is appended after every existing global; every
// function entry, loop header, arm of an `if` and the code after a join or a
// branch subtracts the static instruction count of its region and traps with
// `unreachable` once it drops below zero. Only loops branch backwards, so each
// instruction runs at most once per charge of its region, an arm that is not taken
// is not charged, and a pass through a loop costs at least kLeastLoopPass. A unit is one
// instruction of the guest as the interpreter runs it: `block` and `loop` compile to none and cost
// nothing, and the charge sequences themselves are the host's, not the guest's. Bulk memory and
// table instructions, whose work grows with an operand, are charged that operand before they run.
#include <wabt/ir.h>

#include <cstdint>

namespace sonvex_plugin::wasm::engine {

// memory.fill, memory.copy and memory.init: one unit per this many bytes.
inline constexpr unsigned kBytesPerUnitLog2 = 6;
// table.fill, table.copy, table.init and table.grow: one unit per this many elements.
inline constexpr unsigned kElementsPerUnitLog2 = 3;
// memory.grow: units per page it zeroes, or copies when the memory moves (all
// of it fresh pages): a fresh 64 KiB page takes about as long as a thousand
// instructions. A request that would pass `max_pages` fails at once and costs
// nothing.
inline constexpr unsigned kUnitsPerPageLog2 = 10;

// A pass through a loop costs at least what its charge takes to run: a loop of
// one or two instructions would otherwise run some nine interpreter steps per
// unit, and a spinning guest would hold its thread many times as long per budget.
inline constexpr std::uint64_t kLeastLoopPass = 8;

// Each call zeroes its function's locals on the interpreter's value stack, one
// value each, as an `i64.const` pushes one: units per local, charged at entry.
inline constexpr std::uint64_t kUnitsPerLocal = 1;

// Rewrites a validated module; returns the counter's global index. Walks the
// bodies with a stack of its own, never recursing on their nesting.
wabt::Index add_fuel_metering(wabt::Module& module, std::uint32_t max_pages);

}  // namespace sonvex_plugin::wasm::engine
