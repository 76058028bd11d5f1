#include "sonvex-core/runtime/raise_count_testing.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>

namespace {

std::atomic<std::uint64_t> raises{0};

}  // namespace

// Interposes libgcc's function: the definition in the program comes first in the
// lookup order, so throws and rethrows from every library arrive here.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static const auto next = reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  raises.fetch_add(1, std::memory_order_relaxed);
  return next(exception);
}

namespace sonvex_core::runtime::testing {

std::uint64_t raised_exceptions() noexcept { return raises.load(std::memory_order_relaxed); }

}  // namespace sonvex_core::runtime::testing
