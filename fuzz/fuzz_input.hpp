#pragma once
// Reads a fuzzer's input as a script of small values: numbers, lengths and byte
// runs taken from the front, each cut short (or zero) when the input runs out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sonvex_fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  [[nodiscard]] bool empty() const { return rest_.empty(); }
  [[nodiscard]] std::size_t size() const { return rest_.size(); }

  template <class T>
  [[nodiscard]] T take() {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T) && !rest_.empty(); ++i) {
      value = static_cast<T>((static_cast<std::uint64_t>(value) << 8) | rest_.front());
      rest_ = rest_.subspan(1);
    }
    return value;
  }
  [[nodiscard]] bool take_bool() { return (take<std::uint8_t>() & 1) != 0; }
  // A number from 0 to bound - 1 (bound above 0).
  [[nodiscard]] std::uint32_t take_below(std::uint32_t bound) {
    return take<std::uint32_t>() % bound;
  }
  [[nodiscard]] std::span<const std::uint8_t> take_bytes(std::size_t n) {
    n = std::min(n, rest_.size());
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // A run whose length is the next byte (or two with `wide`).
  [[nodiscard]] std::span<const std::uint8_t> take_sized(bool wide = false) {
    std::size_t n = wide ? take<std::uint16_t>() : take<std::uint8_t>();
    return take_bytes(n);
  }
  [[nodiscard]] std::string_view take_text(bool wide = false) {
    auto bytes = take_sized(wide);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  [[nodiscard]] std::span<const std::uint8_t> rest() {
    auto out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// A fuzz target's invariant failed: abort, so the fuzzer keeps the input.
[[noreturn]] void fail(std::string_view what);

#define SONVEX_FUZZ_CHECK(cond)                               \
  do {                                                        \
    if (!(cond)) ::sonvex_fuzz::fail("check failed: " #cond); \
  } while (0)

}  // namespace sonvex_fuzz
