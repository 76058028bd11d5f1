/*
 * Repairs and writes UTF-8 byte by byte. repair_utf8 goes through its input once: the lead byte
 * sets the length and the range of the second byte, and further bytes are taken while they fit. A
 * complete sequence is copied, a broken one becomes one replacement. append_utf8 works on its own
 * and encodes a single code point.
 */
#include "sonvex-protocol/utf8.hpp"

namespace sonvex_protocol {
namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

std::string repair_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    // A byte that can't lead a sequence leaves length at 0, so the loop is skipped and that one
    // byte is replaced.
    std::size_t taken = 1;
    while (taken < length && i + taken < in.size()) {
      const auto next = static_cast<unsigned char>(in[i + taken]);
      if (next < low || next > high) break;
      // The narrowed range holds for the second byte alone.
      low = 0x80;
      high = 0xBF;
      ++taken;
    }
    if (length != 0 && taken == length) {
      out.append(in.substr(i, length));
    } else {
      out += kReplacement;
    }
    // Goes on at the byte that didn't fit, as it may start a character: E2 82 41 gives one
    // replacement, then "A".
    i += taken;
  }
  return out;
}

// c must be at most 0x10FFFF. U+20AC takes the three-byte branch: E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace sonvex_protocol
