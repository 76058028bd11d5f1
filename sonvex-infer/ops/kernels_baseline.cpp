// The 128-bit build of the heavy kernels, for every x86-64 processor.
#define SONVEX_INFER_BUILD baseline
#define SONVEX_INFER_VECTOR F4
#include "sonvex-infer/ops/detail/build_definitions.hpp"
