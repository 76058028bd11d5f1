#pragma once
// Pieces of the compact JSON that the host gives to plugins: escaped strings and
// floats in the shortest text of their own width, ".0" after an integral value
// (as the settings files write them), null for a value that is not finite.
#include <string>
#include <string_view>

namespace sonvex_plugin::json {

// Appends a JSON string: quote, backslash and control characters escaped, other
// bytes as they are.
void append_string(std::string& out, std::string_view text);
// Shortest text that reads back as the same float (or double); null when not finite.
void append_number(std::string& out, float value);
void append_number(std::string& out, double value);
// The same without the null: the text of a finite double, e.g. "2.0" or "1e+21".
[[nodiscard]] std::string float_text(double value);

}  // namespace sonvex_plugin::json
