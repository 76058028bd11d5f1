#pragma once
// Browser origins the HTTPS service accepts: only canonical HTTP(S) origins,
// judged as a WHATWG URL parser would, then compared with their serialisation.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_core::config {

// True when the text is exactly the serialised origin of an http or https URL.
[[nodiscard]] bool validate_origin(std::string_view text);

// Checks entries in order; the error names the first rejected one.
[[nodiscard]] std::expected<void, std::string> validate_allowed_origins(
    const std::vector<std::string>& origins);

}  // namespace sonvex_core::config
