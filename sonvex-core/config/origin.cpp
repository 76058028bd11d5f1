#include "sonvex-core/config/origin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The URL Standard's parser, cut down to what decides whether a text equals its
// own serialised origin. An accepted text must be "http://" or "https://", a
// serialised host and an optional ":port", so every input that cannot have that
// shape is rejected before parsing; from there on each step follows the
// Standard's host and port parsing and compares with the serialisation.

namespace sonvex_core::config {
namespace {

// Bytes that can appear in a serialised host or port: lower-case ASCII letters,
// digits, the ASCII punctuation that is no forbidden domain code point, and the
// ':' '[' ']' of ports and IPv6 hosts. Anything else (upper case, non-ASCII,
// '%', blanks, tab or newline, '/', '\', '?', '#', '@') would be changed or cut
// off by the parser, so the text cannot equal its origin.
bool is_origin_byte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!\"$&'()*+,-.;=_`{}~:[]").find(c) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- IPv6 ---------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) {
      std::swap(address[i], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// ---- IPv4 ---------------------------------------------------------------

// Large values saturate: anything above 2^32 fails the range checks alike.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(value * radix + static_cast<unsigned>(digit), kIpv4Saturated);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = in.find('.');
    parts.push_back(in.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    in.remove_prefix(dot + 1);
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t last = numbers.back();
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) last += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(last);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// ---- Punycode (RFC 3492) ------------------------------------------------

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMaxInt = 0xffffffff;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

std::optional<std::u32string> punycode_decode(std::string_view in) {
  auto delimiter = in.rfind('-');
  std::size_t basic = delimiter == std::string_view::npos ? 0 : delimiter;
  std::u32string out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(basic));
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t p = basic > 0 ? basic + 1 : 0; p < in.size();) {
    std::uint32_t old_i = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (p >= in.size()) return std::nullopt;
      char c = in[p++];
      std::uint32_t digit = is_digit(c)              ? static_cast<std::uint32_t>(c - '0' + 26)
                            : (c >= 'a' && c <= 'z') ? static_cast<std::uint32_t>(c - 'a')
                            : (c >= 'A' && c <= 'Z') ? static_cast<std::uint32_t>(c - 'A')
                                                     : kBase;
      if (digit >= kBase || digit > (kMaxInt - i) / w) return std::nullopt;
      i += digit * w;
      std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > 0x10ffff - n) return std::nullopt;
    n += i / count;
    i %= count;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> punycode_encode(std::u32string_view in) {
  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < in.size()) {
    std::uint32_t m = kMaxInt;
    for (char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        std::uint32_t digit = t + (q - t) % (kBase - t);
        out += static_cast<char>(digit < 26 ? 'a' + digit : '0' + digit - 26);
        q = (q - t) / (kBase - t);
      }
      out += static_cast<char>(q < 26 ? 'a' + q : '0' + q - 26);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Code points that the IDNA mapping table disallows as whole ranges: C1
// controls, surrogates, private use and noncharacters.
bool is_disallowed_range(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || (c >= 0xd800 && c <= 0xdfff) || (c >= 0xe000 && c <= 0xf8ff) ||
         c >= 0xf0000 || (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe;
}

// An "xn--" label survives the Standard's domain-to-ASCII (CheckHyphens and
// VerifyDnsLength off) unchanged only if it decodes, decodes to a label that is
// neither empty, all ASCII nor itself "xn--"-prefixed, and encodes back to the
// same text. ASCII upper case and forbidden code points cannot occur in the
// decoded label: its ASCII part is copied from the already filtered input.
// Left out for want of the Unicode tables: NFC, a leading combining mark, the
// mapping-table status of each code point beyond the ranges above (mapped,
// ignored, unassigned or otherwise disallowed ones), the joiner (ContextJ) rules
// and the Bidi rule, which can also fail a plain ASCII label of a domain with a
// right-to-left label. Such hosts are accepted here where the Standard fails them;
// nothing the Standard accepts is rejected.
bool is_canonical_xn_label(std::string_view label) {
  auto encoded = label.substr(4);
  auto decoded = punycode_decode(encoded);
  if (!decoded || decoded->empty()) return false;
  if (std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x80; })) {
    return false;
  }
  if (decoded->starts_with(U"xn--")) return false;
  if (std::any_of(decoded->begin(), decoded->end(), is_disallowed_range)) return false;
  return punycode_encode(*decoded) == encoded;
}

// ---- Host and port ------------------------------------------------------

// Whether the host text equals its own serialisation after host parsing. The
// text holds only is_origin_byte bytes and no ':' outside brackets.
bool is_canonical_host(std::string_view host) {
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return false;
    auto inner = host.substr(1, host.size() - 2);
    auto address = parse_ipv6(inner);
    return address && serialize_ipv6(*address) == inner;
  }
  // Without '%' and non-ASCII the domain is the text itself; its ASCII form
  // only lowers the case (none left) and checks the "xn--" labels.
  if (host.find_first_of("[]:") != std::string_view::npos) return false;
  for (auto label : split_dots(host)) {
    if (label.starts_with("xn--") && !is_canonical_xn_label(label)) return false;
  }
  if (ends_in_number(host)) {
    auto address = parse_ipv4(host);
    return address && serialize_ipv4(*address) == host;
  }
  return true;
}

// Port text after the ':': digits only and at most 65535 to parse; the
// serialisation then prints it in plain decimal, and not at all when default.
bool is_canonical_port(std::string_view port, std::uint32_t default_port) {
  if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit)) return false;
  if (port.size() > 1 && port[0] == '0') return false;
  if (port.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : port) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value <= 65535 && value != default_port;
}

}  // namespace

bool validate_origin(std::string_view text) {
  std::uint32_t default_port = 0;
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
    default_port = 443;
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
    default_port = 80;
  } else {
    return false;
  }
  if (!std::all_of(text.begin(), text.end(), is_origin_byte)) return false;

  // The host state ends the host at the first ':' outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < text.size() && colon == std::string_view::npos; ++i) {
    if (text[i] == '[') in_brackets = true;
    if (text[i] == ']') in_brackets = false;
    if (text[i] == ':' && !in_brackets) colon = i;
  }
  auto host = text.substr(0, colon);
  if (host.empty() || host.find('*') != std::string_view::npos) return false;
  if (colon != std::string_view::npos && !is_canonical_port(text.substr(colon + 1), default_port)) {
    return false;
  }
  return is_canonical_host(host);
}

std::expected<void, std::string> validate_allowed_origins(const std::vector<std::string>& origins) {
  for (const auto& origin : origins) {
    if (!validate_origin(origin)) {
      return std::unexpected(fmt::format(
          "invalid webAllowedOrigins entry '{}': expected a canonical HTTP(S) origin, such as "
          "https://sonvex-pc.lan (no path, credentials or wildcard)",
          origin));
    }
  }
  return {};
}

}  // namespace sonvex_core::config
