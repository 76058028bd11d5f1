#pragma once
// Whether a browser origin belongs to pages this PC serves: no origin at all, a
// configured entry (byte for byte), localhost, a loopback address, or an address an
// adapter of this PC holds (IPv4 without 127/8, 169.254/16 and 198.18/15; IPv6
// without link-local and IPv4-mapped ones). Anything else, and anything that is not a
// canonical HTTP(S) origin, is refused.
//
// Thread: any; no state. The overload without adapters enumerates them afresh on
// every call that gets as far as the address lists.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-core/discovery/network_interfaces.hpp"

namespace sonvex_core::transport::web {

[[nodiscard]] bool is_allowed_origin(std::optional<std::string_view> origin,
                                     const std::vector<std::string>& allowed);
[[nodiscard]] bool is_allowed_origin(std::optional<std::string_view> origin,
                                     const std::vector<std::string>& allowed,
                                     std::span<const discovery::AdapterAddress> adapters);

// True when every byte is visible ASCII (32 to 126) or a horizontal tab: the only
// header values the origin gates look at.
[[nodiscard]] bool is_visible_header_text(std::string_view value);

}  // namespace sonvex_core::transport::web
