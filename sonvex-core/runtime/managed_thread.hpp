#pragma once
// The voice path's files still spell the thread wrapper by this name; new code uses
// NamedThread and thread_exit.hpp.
#include "sonvex-core/runtime/thread_exit.hpp"

namespace sonvex_core::runtime {

using ManagedThread = NamedThread;

}  // namespace sonvex_core::runtime
