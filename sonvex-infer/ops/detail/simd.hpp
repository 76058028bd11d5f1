#pragma once
// Vector types of the kernel builds: F1 (one lane, the remainder loops), F4
// (128-bit SSE, the baseline) and F8 (256-bit AVX2, only where that file is
// compiled with -mavx2). Each operation is one IEEE single-precision operation
// per lane, and no operation fuses a multiply with an add, so a loop written once
// over any of them gives the same bits at any width.
//
// Included by each kernel build's own file; everything is internal to it, so the
// builds' copies never meet at link time.
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace sonvex_infer::ops::detail {
namespace {

struct F1 {
  static constexpr int kLanes = 1;
  float v;

  static F1 load(const float* p) { return {*p}; }
  static F1 set(float x) { return {x}; }
  void store(float* p) const { *p = v; }

  friend F1 operator+(F1 a, F1 b) { return {a.v + b.v}; }
  friend F1 operator-(F1 a, F1 b) { return {a.v - b.v}; }
  friend F1 operator*(F1 a, F1 b) { return {a.v * b.v}; }
  friend F1 operator/(F1 a, F1 b) { return {a.v / b.v}; }
  friend F1 sqrt(F1 a) { return {__builtin_sqrtf(a.v)}; }
  friend F1 neg(F1 a) { return {-a.v}; }
  // c > x ? c : x and c < x ? c : x: a NaN x passes, as in the vector forms.
  friend F1 max_of(F1 c, F1 x) { return {c.v > x.v ? c.v : x.v}; }
  friend F1 min_of(F1 c, F1 x) { return {c.v < x.v ? c.v : x.v}; }
  // k = y ± 0.5 (the sign of y) truncated (0 for NaN); gives k as a float and 2^k.
  friend void split_exponent(F1 y, F1& k, F1& two_k) {
    std::int32_t n = 0;
    if (y.v == y.v) n = static_cast<std::int32_t>(y.v + (std::signbit(y.v) ? -0.5f : 0.5f));
    k.v = static_cast<float>(n);
    two_k.v = std::bit_cast<float>(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(n) * (1u << 23) + 0x3F800000u));
  }
};

struct F4 {
  static constexpr int kLanes = 4;
  __m128 v;

  static F4 load(const float* p) { return {_mm_loadu_ps(p)}; }
  static F4 set(float x) { return {_mm_set1_ps(x)}; }
  void store(float* p) const { _mm_storeu_ps(p, v); }

  friend F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
  friend F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
  friend F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
  friend F4 operator/(F4 a, F4 b) { return {_mm_div_ps(a.v, b.v)}; }
  friend F4 sqrt(F4 a) { return {_mm_sqrt_ps(a.v)}; }
  friend F4 neg(F4 a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }
  friend F4 max_of(F4 c, F4 x) { return {_mm_max_ps(c.v, x.v)}; }
  friend F4 min_of(F4 c, F4 x) { return {_mm_min_ps(c.v, x.v)}; }
  friend void split_exponent(F4 y, F4& k, F4& two_k) {
    const __m128 sign = _mm_and_ps(y.v, _mm_set1_ps(-0.0f));
    const __m128 half = _mm_or_ps(sign, _mm_set1_ps(0.5f));
    __m128i n = _mm_cvttps_epi32(_mm_add_ps(y.v, half));
    n = _mm_and_si128(n, _mm_castps_si128(_mm_cmpord_ps(y.v, y.v)));
    k.v = _mm_cvtepi32_ps(n);
    two_k.v = _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(n, 23), _mm_set1_epi32(0x3F800000)));
  }
};

#ifdef __AVX2__
struct F8 {
  static constexpr int kLanes = 8;
  __m256 v;

  static F8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  static F8 set(float x) { return {_mm256_set1_ps(x)}; }
  void store(float* p) const { _mm256_storeu_ps(p, v); }

  friend F8 operator+(F8 a, F8 b) { return {_mm256_add_ps(a.v, b.v)}; }
  friend F8 operator-(F8 a, F8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
  friend F8 operator*(F8 a, F8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
  friend F8 operator/(F8 a, F8 b) { return {_mm256_div_ps(a.v, b.v)}; }
  friend F8 sqrt(F8 a) { return {_mm256_sqrt_ps(a.v)}; }
  friend F8 neg(F8 a) { return {_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))}; }
  friend F8 max_of(F8 c, F8 x) { return {_mm256_max_ps(c.v, x.v)}; }
  friend F8 min_of(F8 c, F8 x) { return {_mm256_min_ps(c.v, x.v)}; }
  friend void split_exponent(F8 y, F8& k, F8& two_k) {
    const __m256 sign = _mm256_and_ps(y.v, _mm256_set1_ps(-0.0f));
    const __m256 half = _mm256_or_ps(sign, _mm256_set1_ps(0.5f));
    __m256i n = _mm256_cvttps_epi32(_mm256_add_ps(y.v, half));
    n = _mm256_and_si256(n, _mm256_castps_si256(_mm256_cmp_ps(y.v, y.v, _CMP_ORD_Q)));
    k.v = _mm256_cvtepi32_ps(n);
    two_k.v = _mm256_castsi256_ps(
        _mm256_add_epi32(_mm256_slli_epi32(n, 23), _mm256_set1_epi32(0x3F800000)));
  }
};
#endif

// e^v over the clamped range [-87.3, 88]: 2^k times a degree-6 polynomial of the
// remainder; every constant is given by its bits.
// Inlined into each loop: a call per vector costs more than the polynomial.
#define SONVEX_INFER_INLINE inline __attribute__((always_inline))

template <class V>
SONVEX_INFER_INLINE V exp_clamped(V v) {
  const V lo = V::set(std::bit_cast<float>(0xC2AE999Au));     // -87.3
  const V hi = V::set(std::bit_cast<float>(0x42B00000u));     // 88.0
  const V log2e = V::set(std::bit_cast<float>(0x3FB8AA3Bu));  // log2(e)
  const V ln2_hi = V::set(std::bit_cast<float>(0xBF317200u));
  const V ln2_lo = V::set(std::bit_cast<float>(0xB5BFBE8Eu));
  const V c6 = V::set(std::bit_cast<float>(0x3AB60B61u));
  const V c5 = V::set(std::bit_cast<float>(0x3C088889u));
  const V c4 = V::set(std::bit_cast<float>(0x3D2AAAABu));
  const V c3 = V::set(std::bit_cast<float>(0x3E2AAAABu));
  const V half = V::set(0.5f), one = V::set(1.0f);
  v = min_of(hi, max_of(lo, v));
  V k, two_k;
  split_exponent(v * log2e, k, two_k);
  const V r = (v + k * ln2_hi) + k * ln2_lo;
  const V p = ((((((r * c6 + c5) * r + c4) * r + c3) * r + half) * r + one) * r + one);
  return p * two_k;
}

template <class V>
SONVEX_INFER_INLINE V sigmoid(V x) {
  return V::set(1.0f) / (exp_clamped(neg(x)) + V::set(1.0f));
}

template <class V>
SONVEX_INFER_INLINE V tanh_of(V x) {
  const V e = exp_clamped(x + x);
  return (e + V::set(-1.0f)) / (e + V::set(1.0f));
}

// Applies f to n lanes of contiguous input: full vectors of V, then one lane at
// a time, the same operations per value.
template <class V, class Fn>
void for_each_lane(std::uint64_t n, Fn&& f) {
  std::uint64_t i = 0;
  for (; i + V::kLanes <= n; i += V::kLanes) f.template operator()<V>(i);
  for (; i < n; ++i) f.template operator()<F1>(i);
}

}  // namespace
}  // namespace sonvex_infer::ops::detail
