#pragma once
// The strict JSON reader for what plugins and their folders supply (manifests, the
// state file, message targets). nlohmann's parser cannot say where a key was
// repeated or a value had the wrong type, so records are read here, straight from
// the text: exact keys, unknown keys skipped at any depth, a repeated key refused
// before its value is read, the first missing required key named in declaration
// order, a record also accepted as an array of its values, at most 127 levels of
// nesting for what is kept. Every failure carries " at line {} column {}".
//
//   json::Reader r(text);
//   auto done = r.record("struct Foo", fields);   // fields write into the caller's record
//   if (done) done = r.end();
//
// Thread: one reader per thread; it borrows the text for its lifetime.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sonvex-audio/json_instances.hpp"

namespace sonvex_plugin::json {

struct ReadError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  // "{message} at line {line} column {column}"
  [[nodiscard]] std::string text() const;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using Read = std::expected<T, ReadError>;

class Reader;

// One key of a record. `read` reads the value at the reader's position into the
// caller's record; keys left out keep what the record already holds (its default).
struct Field {
  std::string_view key;
  std::string_view alias;  // a second accepted spelling, or empty
  bool required = false;
  std::function<Read<void>(Reader&)> read;
};

class Reader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : text_(text) {}

  // Skips whitespace; the next byte, or -1 at the end.
  [[nodiscard]] int peek();
  // A failure at the last byte read.
  [[nodiscard]] ReadError error(std::string message) const;
  // A failure at the next byte, not yet read.
  [[nodiscard]] ReadError error_at_next(std::string message);

  // Only whitespace may follow: else "trailing characters".
  [[nodiscard]] Read<void> end();
  // True (and the null read) when the next value is null.
  [[nodiscard]] Read<bool> take_null();

  // Typed values; a value of another type fails with "invalid type: {found},
  // expected {expected}".
  [[nodiscard]] Read<std::string> string(std::string_view expected = "a string");
  [[nodiscard]] Read<bool> boolean(std::string_view expected = "a boolean");
  [[nodiscard]] Read<double> f64();
  [[nodiscard]] Read<std::uint32_t> u32();
  [[nodiscard]] Read<std::uint64_t> u64();
  // A string equal to one of `variants`; a non-string fails with "expected value".
  [[nodiscard]] Read<std::size_t> variant(std::span<const std::string_view> variants);
  // Any value, kept; within the nesting limit. A key repeated in an object keeps its
  // last value.
  [[nodiscard]] Read<nlohmann::json> any();
  // Any well-formed value, dropped; at any depth.
  [[nodiscard]] Read<void> skip();

  // An array; `element(reader)` reads each element.
  [[nodiscard]] Read<void> list(std::string_view expected,
                                const std::function<Read<void>(Reader&)>& element);
  // An object; `member(reader, key)` reads each value.
  [[nodiscard]] Read<void> map(std::string_view expected,
                               const std::function<Read<void>(Reader&, std::string)>& member);
  // A record in object or array form. `name` is "struct X", used in type errors and,
  // with the field count, in "invalid length {n}, expected struct X with {k} elements".
  [[nodiscard]] Read<void> record(std::string_view name, std::span<const Field> fields);

  // A type error for the value at the position, naming what was found.
  [[nodiscard]] ReadError invalid_type(std::string_view expected);

 private:
  struct Number {
    bool integral = false;
    bool negative = false;
    std::uint64_t magnitude = 0;  // when integral and it fits
    double value = 0.0;
  };

  [[nodiscard]] int next_byte() const { return pos_ < text_.size() ? uchar(text_[pos_]) : -1; }
  static int uchar(char c) { return static_cast<unsigned char>(c); }
  void skip_ws();
  [[nodiscard]] Read<void> open();
  [[nodiscard]] Read<std::string> raw_string();
  [[nodiscard]] Read<Number> number();
  [[nodiscard]] Read<void> literal(std::string_view word);
  [[nodiscard]] Read<void> object_key_and_colon(std::string& key);
  [[nodiscard]] Read<void> expect_colon();
  [[nodiscard]] static std::string describe(const Number& n);
  [[nodiscard]] Read<void> scalar_skip();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Reads a whole document with `read`, then requires only whitespace after it.
template <class F>
[[nodiscard]] Read<void> read_document(std::string_view text, F&& read) {
  Reader reader(text);
  if (auto done = read(reader); !done) return done;
  return reader.end();
}

}  // namespace sonvex_plugin::json
