#pragma once
// The one JSON string form every writer of the project uses.
#include <string>
#include <string_view>

namespace sonvex_protocol {

// Appends a JSON string: quote, backslash and control characters escaped, other
// bytes as they are.
void append_json_string(std::string& out, std::string_view text);

}  // namespace sonvex_protocol
