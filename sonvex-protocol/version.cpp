/*
 * Gives out SONVEX_VERSION and stops the compile when it isn't defined.
 */
#include "sonvex-protocol/version.hpp"

#ifndef SONVEX_VERSION
#error "SONVEX_VERSION is set by the build files"
#endif

namespace sonvex_protocol {

std::string_view program_version() noexcept { return SONVEX_VERSION; }

}  // namespace sonvex_protocol
