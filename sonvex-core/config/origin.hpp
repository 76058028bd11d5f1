#pragma once
// Validation of the browser origins that the HTTPS service accepts: the
// configured `webAllowedOrigins` entries and the origin a page presents.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_core::config {

// True when text is a canonical HTTP(S) origin: it parses as a URL by the
// WHATWG URL Standard with scheme "http" or "https" and a host without "*", and
// equals that URL's serialised origin byte for byte. So a path (even "/"),
// query, fragment, credentials, a written default port, upper case in scheme or
// host, a host in native (non-ASCII) form and blanks around are all rejected.
[[nodiscard]] bool validate_origin(std::string_view text);

// Checks the entries in order; the first that validate_origin rejects gives
// "invalid webAllowedOrigins entry '<entry>': expected a canonical HTTP(S)
// origin, such as https://sonvex-pc.lan (no path, credentials or wildcard)".
// An empty list passes.
[[nodiscard]] std::expected<void, std::string> validate_allowed_origins(
    const std::vector<std::string>& origins);

}  // namespace sonvex_core::config
