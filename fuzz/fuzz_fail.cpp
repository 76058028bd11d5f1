// The invariant failure of the fuzz targets, shared by the fuzzer and replay builds.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"

namespace sonvex_fuzz {

void fail(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace sonvex_fuzz
