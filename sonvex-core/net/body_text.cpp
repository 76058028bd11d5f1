/*
 * Turns a response body into UTF-8 text. The charset is read from the media type, and the body
 * then goes either straight to repair_utf8 or through an iconv converter. The second path needs a
 * named charset, other than UTF-8 itself, that iconv can open. Neither path reports an error to
 * the caller: what does not decode is replaced in the text.
 */
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "sonvex-core/net/http_client.hpp"
#include "sonvex-protocol/utf8.hpp"

namespace sonvex_core::net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a media type ("text/plain; charset=ISO-8859-1"), unquoted.
std::string charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  // Each round drops everything up to the last semicolon found and looks at one parameter. For
  // "text/plain; a=b; charset=x" the rounds see "a=b", then "charset=x"; continue goes back to
  // this test, which ends the loop after the last parameter.
  while (at != std::string_view::npos) {
    content_type.remove_prefix(at + 1);
    at = content_type.find(';');
    std::string_view param = trim(content_type.substr(0, at));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

struct Converter {
  iconv_t cd;
  explicit Converter(const std::string& from) : cd(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (valid()) iconv_close(cd);
  }
  // A copy would close the same descriptor twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure as -1 cast to the handle type, not as a null pointer.
  [[nodiscard]] bool valid() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// Converts with iconv, putting U+FFFD for each byte it cannot take.
std::string convert(Converter& converter, std::string_view in) {
  std::string out;
  out.reserve(in.size());
  char buffer[4096];
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t r = iconv(converter.cd, &src, &left, &dst, &room);
    // iconv moves src, left and dst even when it stops early, so what was converted before the
    // stop is kept. E2BIG only means the buffer is full, and the next round carries on from src.
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ, or EINVAL for a sequence cut off at the end.
    out += "\xef\xbf\xbd";
    // Skips exactly one byte and resets the shift state, so decoding resumes at the next one:
    // "a\x80b" read as us-ascii gives a, U+FFFD, b.
    ++src;
    --left;
    iconv(converter.cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buffer;
  std::size_t room = sizeof buffer;
  // A null input flushes what a stateful charset still holds back at the end.
  iconv(converter.cd, nullptr, nullptr, &dst, &room);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  return out;
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
  const std::string charset = lower(charset_of(content_type));
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    return sonvex_protocol::repair_utf8(body);
  }
  Converter converter(charset);
  if (!converter.valid()) return sonvex_protocol::repair_utf8(body);
  return convert(converter, body);
}

}  // namespace sonvex_core::net
