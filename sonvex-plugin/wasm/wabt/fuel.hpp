#pragma once
// Fuel metering by rewriting the module: wabt's interpreter has no fuel of its own.
// One mutable i64 counter global is appended after every existing global; every
// function entry and loop header subtracts the static instruction count of its
// region (plus the charge itself) and traps with `unreachable` once it drops below
// zero. Only loops branch backwards, so each instruction runs at most once per
// charge of its region.
#include <wabt/ir.h>

#include <cstdint>

namespace sonvex_plugin::wasm::engine {

// What the charge sequence itself costs, in units.
inline constexpr std::uint64_t kChargeCost = 8;

// Rewrites a validated module; returns the counter's global index.
wabt::Index add_fuel_metering(wabt::Module& module);

}  // namespace sonvex_plugin::wasm::engine
