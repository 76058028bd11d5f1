#pragma once
// Tensors owned by a test, seeded values, and a runner that gives a kernel's
// results from both builds so tests can hold them to the same bits.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sonvex-infer/ops/cpu_features.hpp"
#include "sonvex-infer/ops/tensor.hpp"

namespace sonvex_infer::ops::testing {

struct Owned {
  std::vector<std::uint32_t> dims;
  std::vector<float> values;

  Owned(std::vector<std::uint32_t> d, std::vector<float> v)
      : dims(std::move(d)), values(std::move(v)) {}
  explicit Owned(std::vector<std::uint32_t> d) : dims(std::move(d)), values(element_count(dims)) {}

  [[nodiscard]] Tensor in() const { return {values.data(), dims, values.size()}; }
  [[nodiscard]] MutTensor out() { return {values.data(), dims, values.size()}; }
};

// The seed of the kernel tests' inputs: SONVEX_INFER_SEED, else fixed; printed.
inline std::uint32_t test_seed() {
  static const std::uint32_t seed = [] {
    const char* env = std::getenv("SONVEX_INFER_SEED");
    const auto s =
        env != nullptr ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 20261216u;
    std::printf("kernel test seed %u (set SONVEX_INFER_SEED to change)\n", s);
    return s;
  }();
  return seed;
}

inline std::vector<float> random_values(std::size_t n, float lo = -2.0f, float hi = 2.0f,
                                        std::uint32_t salt = 0) {
  std::mt19937 rng(test_seed() + salt);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// Runs compute once in the baseline build and once in the wide one (when the
// processor has it) and expects the same bits; returns the baseline's result.
inline std::vector<float> both_builds(const std::function<std::vector<float>()>& compute) {
  std::vector<float> baseline;
  {
    ForceBaseline force;
    baseline = compute();
  }
  if (wide_vectors_available()) {
    const std::vector<float> wide = compute();
    EXPECT_TRUE(same_bits(baseline, wide)) << "the 256-bit build differs from the baseline";
  }
  return baseline;
}

}  // namespace sonvex_infer::ops::testing
