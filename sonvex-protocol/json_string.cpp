/*
 * Builds a quoted JSON string byte by byte at the end of the caller's buffer, keeping what is
 * already there.
 */
#include "sonvex-protocol/json_string.hpp"

#include <fmt/format.h>

namespace sonvex_protocol {

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Without the cast, a UTF-8 byte such as 0xc3 would be negative where char is signed, fall
        // below 0x20 and be escaped instead of copied.
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace sonvex_protocol
