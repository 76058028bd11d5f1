#include "sonvex-infer/ops/cpu_features.hpp"

#include <atomic>

namespace sonvex_infer::ops {
namespace {

std::atomic<bool> forced_baseline{false};

}  // namespace

bool wide_vectors_available() {
  // __builtin_cpu_supports reports a feature only when the OS saves its state.
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return available;
}

bool use_wide_vectors() {
  return wide_vectors_available() && !forced_baseline.load(std::memory_order_relaxed);
}

ForceBaseline::ForceBaseline() : was_forced_(forced_baseline.exchange(true)) {}

ForceBaseline::~ForceBaseline() { forced_baseline.store(was_forced_); }

}  // namespace sonvex_infer::ops
