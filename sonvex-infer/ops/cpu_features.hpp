#pragma once
// Which build of the heavy kernels runs: the 256-bit one when the processor has
// AVX2 and FMA and the operating system saves 256-bit registers, else the
// 128-bit baseline. Both give the same bits.
namespace sonvex_infer::ops {

// Read once per process, on first use.
[[nodiscard]] bool wide_vectors_available();

// What the kernels use: the flag above unless a test forces the baseline.
[[nodiscard]] bool use_wide_vectors();

// Test hook: while alive, every kernel on every thread runs its baseline build.
class ForceBaseline {
 public:
  ForceBaseline();
  ~ForceBaseline();
  ForceBaseline(const ForceBaseline&) = delete;
  ForceBaseline& operator=(const ForceBaseline&) = delete;

 private:
  bool was_forced_;
};

}  // namespace sonvex_infer::ops
