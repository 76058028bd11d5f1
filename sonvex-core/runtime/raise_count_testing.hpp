#pragma once
// Counts the exceptions raised in the process, thrown anew or raised again (from an
// exception_ptr, or by `throw;`). A program that links raise_count_testing.cpp puts a
// forwarder in front of the unwinder's entry point, which every raise passes through;
// for test and benchmark programs only.
#include <cstdint>

namespace sonvex_core::runtime::testing {

// Raises on every thread since the program started.
[[nodiscard]] std::uint64_t raised_exceptions() noexcept;

}  // namespace sonvex_core::runtime::testing
