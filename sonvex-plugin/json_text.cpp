/*
 * Writes floats through one shared template that keeps them recognisable as floats, and passes
 * strings on to the protocol's escaper.
 */
#include "sonvex-plugin/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "sonvex-protocol/json_string.hpp"

namespace sonvex_plugin::json {
namespace {

// Works in the caller's own width: 0.1f gives "0.1", but widened to double first it would give
// 0.10000000149011612.
template <class F>
void append_float(std::string& out, F value) {
  std::array<char, 64> buf{};
  auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  std::string_view text(buf.data(), result.ptr);
  out += text;
  // "2" becomes "2.0" while "1e+21" stays; the n keeps ".0" off "inf" and "nan".
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  sonvex_protocol::append_json_string(out, text);
}

void append_number(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_float(out, value);
}

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_float(out, value);
}

std::string float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

}  // namespace sonvex_plugin::json
