// The 256-bit build of the heavy kernels; compiled with -mavx2 and without FMA,
// run only where use_wide_vectors() says so.
#define SONVEX_INFER_BUILD wide
#define SONVEX_INFER_VECTOR F8
#include "sonvex-infer/ops/detail/build_definitions.hpp"
