#pragma once
// The program's version, as the build files give it (the project version), so
// that every program, the plugin host and the update check name the same one.
//
// Thread: any.
#include <string_view>

namespace sonvex_protocol {

// "2.2.3"
[[nodiscard]] std::string_view program_version() noexcept;

}  // namespace sonvex_protocol
