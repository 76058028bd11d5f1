#pragma once
// Counts calls of the global operator new made by the current thread while a
// scope is armed, for tests that hold a real-time path to zero allocations.
//
// alloc_count_testing.cpp replaces the global operator new and delete of the
// test and benchmark programs of this component; replacing them a second time
// elsewhere in the same programs would not link, so other tests use this one.
// With SONVEX_ALLOC_TRAP set, a counted allocation stops the program on the spot
// (SIGTRAP), so a debugger shows where it came from.
#include <cstddef>

namespace sonvex_audio::testing {

// Thread: counts only the constructing thread's allocations.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations since construction.
  [[nodiscard]] std::size_t count() const noexcept;

 private:
  std::size_t start_;
  bool was_armed_;
};

}  // namespace sonvex_audio::testing
