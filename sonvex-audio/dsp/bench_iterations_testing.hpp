#pragma once
// The timed iterations of a benchmark: SONVEX_BENCH_ITERATIONS when set to a positive
// number (the instruction-count gates run a few hundred), else the benchmark's own.
#include <cstdlib>

namespace sonvex_audio::testing {

inline int bench_iterations(int fallback) {
  const char* text = std::getenv("SONVEX_BENCH_ITERATIONS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace sonvex_audio::testing
