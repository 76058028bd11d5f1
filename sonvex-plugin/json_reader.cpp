/*
 * Walks one position, pos_, forward through borrowed text and decodes values directly from its
 * bytes, with no token list or tree in between. A typed read first peeks past whitespace, picks a
 * branch by the next byte, then lets raw_string, number or literal consume the value. Lists, maps
 * and records call back into the same reader for their contents, so each callback must leave pos_
 * just after the value it read. Containers opened through open() also share depth_, which bounds
 * that recursion. A failed read leaves pos_ and depth_ where they stopped, so the reader cannot be
 * resumed after an error.
 */
#include "sonvex-plugin/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "sonvex-plugin/json_text.hpp"
#include "sonvex-protocol/utf8.hpp"

namespace sonvex_plugin::json {
namespace {

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, including the -1 that stands for the end of the
// text.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence at text[i], or 0 when it is not valid UTF-8.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  // The lead byte gives both the length and the top bits of the code point. An ASCII byte also
  // ends in the 0 branch, so callers must handle those bytes first.
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut off by the end of the text is refused rather than
  // read past it.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point that needs each length, indexed by len. It refuses overlong forms: C0 80
  // decodes to 0, which is below 0x80, so the two-byte form is not valid. The same test refuses
  // surrogates and values past 0x10FFFF.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string ReadError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Moves pos_ past the whitespace but not past the byte it returns. After a peek, next_byte() gives
// the same byte again and error_at_next() points at it.
int Reader::peek() {
  skip_ws();
  return next_byte();
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(uchar(text_[pos_]))) ++pos_;
}

ReadError Reader::error(std::string message) const {
  ReadError e{std::move(message), 1, 0};
  for (std::size_t i = 0; i < pos_; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

// Whitespace is not skipped here, so call it with pos_ already on the offending byte. A newline
// there, or the end of the text, leaves the column as error() found it.
ReadError Reader::error_at_next(std::string message) {
  ReadError e = error(std::move(message));
  if (pos_ < text_.size() && text_[pos_] != '\n') ++e.column;
  return e;
}

Read<void> Reader::end() {
  if (peek() != -1) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

// The letter n alone decides: a word such as "nil" is then an error, not false. When the result is
// false the value is still unread and a typed read can follow.
Read<bool> Reader::take_null() {
  if (peek() != 'n') return false;
  if (auto lit = literal("null"); !lit) return std::unexpected(lit.error());
  return true;
}

// Matches byte by byte, so a mismatch is reported at the exact letter that differs. What follows
// the word is not examined: in "nullx" the x is left for the caller's next check to refuse.
Read<void> Reader::literal(std::string_view word) {
  for (char want : word) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_] != want) return std::unexpected(error_at_next("expected ident"));
    ++pos_;
  }
  return {};
}

// Needs pos_ on the opening quote, which callers make sure of by peeking. On success pos_ is just
// past the closing quote and the result holds the decoded text, with escapes resolved.
Read<std::string> Reader::raw_string() {
  ++pos_;  // the opening quote
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    // Goes through uchar because a plain char may be signed; bytes from 0x80 up would then be
    // negative and be taken for control characters.
    const int c = uchar(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      return std::unexpected(
          error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // The whole sequence is checked and copied at once, so pos_ never stops inside a character on
    // success and a malformed one is reported at its lead byte.
    if (c >= 0x80) {
      const std::size_t len = utf8_length(text_, pos_);
      if (len == 0) return std::unexpected(error_at_next("invalid unicode code point"));
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    // A backslash may be the last byte of the text, so the end is checked again before the escape
    // letter is read.
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char esc = text_[pos_++];
    switch (esc) {
      case '"':
      case '\\':
      case '/':
        out.push_back(esc);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Reads four hex digits at pos_ and shifts each into the low four bits, so "00e9" gives
        // 0xE9. A bad digit is not consumed, which lets the error point at it. Both halves of a
        // surrogate pair use this.
        auto hex4 = [&]() -> Read<char32_t> {
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
            const int h = hex_value(uchar(text_[pos_]));
            if (h < 0) return std::unexpected(error_at_next("invalid escape"));
            ++pos_;
            v = (v << 4) | static_cast<char32_t>(h);
          }
          return v;
        };
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        char32_t cp = *first;
        // The low half of a pair has no meaning without a high half before it, so it cannot start
        // an escape.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        sonvex_protocol::append_utf8(out, cp);
        break;
      }
      default:
        // The escape letter was already consumed; stepping back makes the error name its column
        // and not the one after it.
        --pos_;
        return std::unexpected(error_at_next("invalid escape"));
    }
  }
}

// Needs pos_ on a minus sign or a digit. The first pass checks the JSON grammar and finds where
// the number ends, the second converts that span. The grammar pass is needed because from_chars
// alone would accept forms such as "01" or "1.".
Read<Reader::Number> Reader::number() {
  const std::size_t start = pos_;
  Number n;
  if (next_byte() == '-') {
    n.negative = true;
    ++pos_;
  }
  if (!is_digit(next_byte())) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    return std::unexpected(error_at_next("invalid number"));
  }
  // A leading zero must stand alone before any dot or exponent: "0" and "0.5" pass, "01" fails at
  // the 1.
  if (next_byte() == '0') {
    ++pos_;
    if (is_digit(next_byte())) return std::unexpected(error_at_next("invalid number"));
  } else {
    while (is_digit(next_byte())) ++pos_;
  }
  // True until a dot or an exponent is seen, so 5.0 and 5e0 count as floats even though their
  // values are whole.
  n.integral = true;
  if (next_byte() == '.') {
    n.integral = false;
    ++pos_;
    if (!is_digit(next_byte())) {
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
      return std::unexpected(error_at_next("invalid number"));
    }
    while (is_digit(next_byte())) ++pos_;
  }
  if (next_byte() == 'e' || next_byte() == 'E') {
    n.integral = false;
    ++pos_;
    if (next_byte() == '+' || next_byte() == '-') ++pos_;
    if (!is_digit(next_byte())) {
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
      return std::unexpected(error_at_next("invalid number"));
    }
    while (is_digit(next_byte())) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (n.integral) {
    // The sign is left out because from_chars does not take a minus for an unsigned type.
    const char* digits = first + (n.negative ? 1 : 0);
    auto [p, ec] = std::from_chars(digits, last, n.magnitude);
    // A negative integer must fit i64, a positive one u64; others read as floats.
    const bool fits =
        ec == std::errc{} && p == last && (!n.negative || n.magnitude <= (std::uint64_t{1} << 63));
    if (fits) {
      // The double is filled in for integers too, so f64() can use value without looking at the
      // kind. For "-0" the magnitude is 0 while value keeps the sign as -0.0.
      n.value = n.negative ? -static_cast<double>(n.magnitude) : static_cast<double>(n.magnitude);
      return n;
    }
    // An integer too large for its type becomes a float: 18446744073709551616, one past the u64
    // maximum, reads as about 1.8e19. From here magnitude has no meaning, so callers must test
    // integral before using it.
    n.integral = false;
  }
  // Converts again from the start of the number, sign included. A value such as 1e400 that no
  // double can hold is an error, not infinity.
  auto [p, ec] = std::from_chars(first, last, n.value);
  if (ec != std::errc{} || p != last) return std::unexpected(error("number out of range"));
  return n;
}

// "-0" is shown as `0`, in line with u64() and u32(), which take it as zero.
std::string Reader::describe(const Number& n) {
  if (n.integral) {
    return n.negative && n.magnitude != 0 ? fmt::format("integer `-{}`", n.magnitude)
                                          : fmt::format("integer `{}`", n.magnitude);
  }
  return fmt::format("floating point `{}`", float_text(n.value));
}

// A scalar is read in full before the error is made, so the position is its last byte and the
// message can quote it. Arrays and objects are reported at their opening bracket without being
// read. If the scalar is itself malformed, that syntax error is returned in place of the type
// error.
ReadError Reader::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case -1:
      return error("EOF while parsing a value");
    case '[':
      return error_at_next(fmt::format("invalid type: sequence, expected {}", expected));
    case '{':
      return error_at_next(fmt::format("invalid type: map, expected {}", expected));
    case '"': {
      auto s = raw_string();
      if (!s) return s.error();
      std::string quoted;
      // Escapes the decoded text again, so quotes and control characters cannot break up the
      // message.
      append_string(quoted, *s);
      found = "string " + quoted;
      break;
    }
    case 't':
    case 'f': {
      const bool value = c == 't';
      if (auto lit = literal(value ? "true" : "false"); !lit) return lit.error();
      found = fmt::format("boolean `{}`", value);
      break;
    }
    case 'n':
      if (auto lit = literal("null"); !lit) return lit.error();
      found = "null";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return error_at_next("expected value");
      auto n = number();
      if (!n) return n.error();
      found = describe(*n);
    }
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Read<std::string> Reader::string(std::string_view expected) {
  if (peek() != '"') return std::unexpected(invalid_type(expected));
  return raw_string();
}

Read<bool> Reader::boolean(std::string_view expected) {
  const int c = peek();
  if (c == 't') {
    if (auto lit = literal("true"); !lit) return std::unexpected(lit.error());
    return true;
  }
  if (c == 'f') {
    if (auto lit = literal("false"); !lit) return std::unexpected(lit.error());
    return false;
  }
  return std::unexpected(invalid_type(expected));
}

Read<double> Reader::f64() {
  const int c = peek();
  // Tested before number() because that function expects to start on a sign or a digit.
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type("f64"));
  auto n = number();
  if (!n) return std::unexpected(n.error());
  return n->value;
}

Read<std::uint64_t> Reader::u64() {
  const int c = peek();
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type("u64"));
  auto n = number();
  if (!n) return std::unexpected(n.error());
  // Covers 5.0 as well as integers that overflowed into floats, so both are reported as a wrong
  // type. A negative integer has the right type and is reported below as a wrong value.
  if (!n->integral)
    return std::unexpected(error(fmt::format("invalid type: {}, expected u64", describe(*n))));
  if (n->negative && n->magnitude != 0) {
    return std::unexpected(error(fmt::format("invalid value: {}, expected u64", describe(*n))));
  }
  return n->magnitude;
}

Read<std::uint32_t> Reader::u32() {
  const int c = peek();
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type("u32"));
  auto n = number();
  if (!n) return std::unexpected(n.error());
  if (!n->integral)
    return std::unexpected(error(fmt::format("invalid type: {}, expected u32", describe(*n))));
  // "-0" passes as 0. The upper bound is checked before the cast, which would otherwise wrap
  // 4294967296 to 0.
  if ((n->negative && n->magnitude != 0) ||
      n->magnitude > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(error(fmt::format("invalid value: {}, expected u32", describe(*n))));
  }
  return static_cast<std::uint32_t>(n->magnitude);
}

// The result is an index into `variants`, so the caller's list must keep the same order as
// whatever it maps the index to. The comparison is exact, case included.
Read<std::size_t> Reader::variant(std::span<const std::string_view> variants) {
  if (peek() != '"') {
    if (next_byte() == -1) return std::unexpected(error("EOF while parsing a value"));
    return std::unexpected(error_at_next("expected value"));
  }
  auto s = raw_string();
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (*s == variants[i]) return i;
  }
  std::string expected;
  if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return std::unexpected(error(fmt::format("unknown variant `{}`, expected {}", *s, expected)));
}

// Called with pos_ on the opening bracket, after a peek. The 127th level opens and the 128th is
// refused before anything changes. Each successful open must be matched by one --depth_ where the
// container closes, or sibling containers would add up towards the limit.
Read<void> Reader::open() {
  if (depth_ + 1 > kMaxDepth) return std::unexpected(error_at_next("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

Read<void> Reader::expect_colon() {
  if (peek() != ':') {
    if (next_byte() == -1) return std::unexpected(error("EOF while parsing an object"));
    return std::unexpected(error_at_next("expected `:`"));
  }
  ++pos_;
  return {};
}

// Reads the key and stops before the colon; callers follow it with expect_colon(). The gap lets
// record() refuse a repeated key as soon as it is known.
Read<void> Reader::object_key_and_colon(std::string& key) {
  const int c = peek();
  if (c == -1) return std::unexpected(error("EOF while parsing an object"));
  if (c != '"') return std::unexpected(error_at_next("key must be a string"));
  auto s = raw_string();
  if (!s) return std::unexpected(s.error());
  key = std::move(*s);
  return {};
}

// `element` must consume exactly one value: leftovers are refused at the next turn because neither
// a comma nor a bracket follows.
Read<void> Reader::list(std::string_view expected,
                        const std::function<Read<void>(Reader&)>& element) {
  if (peek() != '[') return std::unexpected(invalid_type(expected));
  if (auto o = open(); !o) return o;
  bool first = true;
  while (true) {
    int c = peek();
    if (c == ']') {
      ++pos_;
      --depth_;
      return {};
    }
    // Before the first element no comma is due, so in "[,1]" the comma reaches `element` and fails
    // there as a value.
    if (!first) {
      if (c == -1) return std::unexpected(error("EOF while parsing a list"));
      if (c != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
      ++pos_;
      // Needs its own test, because the loop would otherwise come round to the bracket with no
      // element read.
      if (peek() == ']') return std::unexpected(error_at_next("trailing comma"));
    } else if (c == -1) {
      return std::unexpected(error("EOF while parsing a list"));
    }
    first = false;
    if (auto e = element(*this); !e) return e;
  }
}

// Repeated keys are passed to `member` as they come, so a caller that must refuse them has to
// track them itself. `member` starts just after the colon and must consume the value.
Read<void> Reader::map(std::string_view expected,
                       const std::function<Read<void>(Reader&, std::string)>& member) {
  if (peek() != '{') return std::unexpected(invalid_type(expected));
  if (auto o = open(); !o) return o;
  bool first = true;
  while (true) {
    int c = peek();
    if (c == '}') {
      ++pos_;
      --depth_;
      return {};
    }
    if (!first) {
      if (c == -1) return std::unexpected(error("EOF while parsing an object"));
      if (c != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
      ++pos_;
      if (peek() == '}') return std::unexpected(error_at_next("trailing comma"));
    }
    // An end of text right after the opening brace is reported by the key read below.
    first = false;
    std::string key;
    if (auto k = object_key_and_colon(key); !k) return k;
    if (auto colon = expect_colon(); !colon) return colon;
    if (auto e = member(*this, std::move(key)); !e) return e;
  }
}

Read<void> Reader::record(std::string_view name, std::span<const Field> fields) {
  const int c = peek();
  // Array form: values are matched to `fields` by position, which makes the declaration order part
  // of the accepted format.
  if (c == '[') {
    if (auto o = open(); !o) return o;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      int next = peek();
      if (next == ']') {
        // A short array is accepted when the fields left over are all optional; they keep the
        // record's current values. With fields a, b, c where c is required, "[1]" stops at i = 1
        // and fails with invalid length 1.
        for (std::size_t k = i; k < fields.size(); ++k) {
          if (fields[k].required) {
            // Consumes the bracket first so that the error falls on it.
            ++pos_;
            return std::unexpected(error(fmt::format(
                "invalid length {}, expected {} with {} elements", i, name, fields.size())));
          }
        }
        ++pos_;
        --depth_;
        return {};
      }
      if (i > 0) {
        if (next == -1) return std::unexpected(error("EOF while parsing a list"));
        if (next != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
        ++pos_;
        if (peek() == ']') return std::unexpected(error_at_next("trailing comma"));
      } else if (next == -1) {
        return std::unexpected(error("EOF while parsing a list"));
      }
      if (auto e = fields[i].read(*this); !e) return e;
    }
    // All fields are read, so nothing but the closing bracket may follow. A comma here, whether or
    // not a value comes after it, gives "trailing characters".
    const int last = peek();
    if (last == ']') {
      ++pos_;
      --depth_;
      return {};
    }
    if (last == -1) return std::unexpected(error("EOF while parsing a list"));
    return std::unexpected(error_at_next("trailing characters"));
  }
  if (c != '{') return std::unexpected(invalid_type(name));
  if (auto o = open(); !o) return o;
  // One flag for each field, not for each spelling, so a key and its alias in the same object
  // count as a repeat.
  std::vector<bool> seen(fields.size(), false);
  bool first = true;
  while (true) {
    int next = peek();
    if (next == '}') {
      ++pos_;
      break;
    }
    if (!first) {
      if (next == -1) return std::unexpected(error("EOF while parsing an object"));
      if (next != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
      ++pos_;
      if (peek() == '}') return std::unexpected(error_at_next("trailing comma"));
    }
    first = false;
    std::string key;
    if (auto k = object_key_and_colon(key); !k) return k;
    // The value fields.size() stands for an unknown key. An empty alias is left out of the
    // comparison, since it would otherwise match an empty key in the text.
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key == fields[i].key || (!fields[i].alias.empty() && key == fields[i].alias)) {
        index = i;
        break;
      }
    }
    if (index < fields.size() && seen[index]) {
      return std::unexpected(error(fmt::format("duplicate field `{}`", fields[index].key)));
    }
    if (auto colon = expect_colon(); !colon) return colon;
    // Unknown keys are not recorded in `seen`, so repeats of them are accepted. Their values must
    // still be well formed.
    if (index == fields.size()) {
      if (auto s = skip(); !s) return s;
      continue;
    }
    seen[index] = true;
    if (auto e = fields[index].read(*this); !e) return e;
  }
  --depth_;
  // Checked after the closing brace because keys may come in any order. The error therefore
  // carries the position of that brace.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(error(fmt::format("missing field `{}`", fields[i].key)));
    }
  }
  return {};
}

// Reads with the same functions as kept values and drops the result, so a bad escape or a number
// out of range fails even in a part that is skipped.
Read<void> Reader::scalar_skip() {
  const int c = peek();
  switch (c) {
    case -1:
      return std::unexpected(error("EOF while parsing a value"));
    case '"': {
      auto s = raw_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default: {
      if (c != '-' && !is_digit(c)) return std::unexpected(error_at_next("expected value"));
      auto n = number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
  }
}

// open_brackets stands in for the call stack, and open() is not used, so depth_ stays as it was.
// For {"a":[1,2]} the brace is pushed and its key read, the bracket is pushed, 1 and 2 are read as
// scalars, then ] and } pop both entries and the empty stack ends the call.
Read<void> Reader::skip() {
  // Iterative, so a skipped value may nest as deep as it likes.
  std::vector<char> open_brackets;
  while (true) {
    // A value is expected here.
    int c = peek();
    bool value_done = true;
    if (c == '[' || c == '{') {
      ++pos_;
      const int close = c == '[' ? ']' : '}';
      // An empty container is a finished value at once and is never pushed.
      if (peek() == close) {
        ++pos_;
      } else {
        open_brackets.push_back(static_cast<char>(c));
        // The outer loop expects a value, so an object's key and colon must be consumed before
        // going round again. The same is done after a comma below.
        if (c == '{') {
          std::string key;
          if (auto k = object_key_and_colon(key); !k) return k;
          if (auto colon = expect_colon(); !colon) return colon;
        } else if (peek() == -1) {
          return std::unexpected(error("EOF while parsing a list"));
        }
        value_done = false;
      }
    } else if (auto s = scalar_skip(); !s) {
      return s;
    }
    if (!value_done) continue;
    // After a value: close containers or move on to the next element.
    while (true) {
      // With nothing left open, the value just finished is the one that was asked for. What
      // follows it belongs to the caller.
      if (open_brackets.empty()) return {};
      const bool in_object = open_brackets.back() == '{';
      const int next = peek();
      if (next == (in_object ? '}' : ']')) {
        ++pos_;
        open_brackets.pop_back();
        // The container just closed is itself a value, so the loop stays here to look for its
        // parent's comma or bracket.
        continue;
      }
      if (next == -1) {
        return std::unexpected(
            error(in_object ? "EOF while parsing an object" : "EOF while parsing a list"));
      }
      if (next != ',') {
        return std::unexpected(
            error_at_next(in_object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
      ++pos_;
      if (peek() == (in_object ? '}' : ']'))
        return std::unexpected(error_at_next("trailing comma"));
      if (in_object) {
        std::string key;
        if (auto k = object_key_and_colon(key); !k) return k;
        if (auto colon = expect_colon(); !colon) return colon;
      }
      break;
    }
  }
}

// Recurses through list() and map(), whose open() calls bound how deep it can go.
Read<nlohmann::json> Reader::any() {
  const int c = peek();
  switch (c) {
    case -1:
      return std::unexpected(error("EOF while parsing a value"));
    case '"': {
      auto s = raw_string();
      if (!s) return std::unexpected(s.error());
      return nlohmann::json(std::move(*s));
    }
    case 't':
    case 'f': {
      auto b = boolean();
      if (!b) return std::unexpected(b.error());
      return nlohmann::json(*b);
    }
    case 'n':
      if (auto lit = literal("null"); !lit) return std::unexpected(lit.error());
      return nlohmann::json(nullptr);
    case '[': {
      // Started as an array on purpose: a default json is null, and "[]" would stay null since
      // nothing is pushed.
      nlohmann::json out = nlohmann::json::array();
      auto done = list("a sequence", [&](Reader& r) -> Read<void> {
        auto v = r.any();
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
        return {};
      });
      if (!done) return std::unexpected(done.error());
      return out;
    }
    case '{': {
      nlohmann::json out = nlohmann::json::object();
      auto done = map("a map", [&](Reader& r, std::string key) -> Read<void> {
        auto v = r.any();
        if (!v) return std::unexpected(v.error());
        out[std::move(key)] = std::move(*v);
        return {};
      });
      if (!done) return std::unexpected(done.error());
      return out;
    }
    default: {
      if (c != '-' && !is_digit(c)) return std::unexpected(error_at_next("expected value"));
      auto n = number();
      if (!n) return std::unexpected(n.error());
      if (n->integral) {
        if (!n->negative) return nlohmann::json(n->magnitude);
        // The subtraction wraps in unsigned arithmetic and the cast turns it into the negative
        // value: magnitude 5 becomes -5. Magnitude 2^63 gives the lowest int64, which negating a
        // signed copy could not reach without overflow.
        return nlohmann::json(static_cast<std::int64_t>(0 - n->magnitude));
      }
      return nlohmann::json(n->value);
    }
  }
}

}  // namespace sonvex_plugin::json
