#pragma once
// The repair lives with the wire texts, below the plugin runtimes that need it too.
#include "sonvex-protocol/utf8.hpp"

namespace sonvex_core::platform {
using sonvex_protocol::repair_utf8;
}  // namespace sonvex_core::platform
