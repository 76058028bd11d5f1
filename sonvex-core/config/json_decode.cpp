/*
 * Copies members of a JSON object into typed variables, refusing a present member of another type
 * with an error that names it. The readers assign once the value has passed, so a refused one
 * leaves its target alone. nlohmann's find reports every key as absent on a value that is not an
 * object, so expect_object has to come first.
 */
#include "sonvex-core/config/json_decode.hpp"

#include <fmt/format.h>

#include <limits>

namespace sonvex_core::config {
namespace {

std::unexpected<std::string> type_error(std::string_view key, std::string_view expected) {
  return std::unexpected(fmt::format("member \"{}\": expected {}", key, expected));
}

template <class Int>
std::expected<void, std::string> read_unsigned(const Json& object, std::string_view key, Int& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  constexpr auto kMax = std::numeric_limits<Int>::max();
  auto range = [&] { return type_error(key, fmt::format("an integer from 0 to {}", kMax)); };
  // The parser stores non-negative integers as unsigned and negative ones as signed, but code that
  // assigns an int gets a signed value even for 5, so both forms are accepted. A float such as
  // 300.0 matches neither.
  if (it->is_number_unsigned()) {
    auto v = it->template get<std::uint64_t>();
    if (v > kMax) return range();
    out = static_cast<Int>(v);
    return {};
  }
  if (it->is_number_integer()) {
    auto v = it->template get<std::int64_t>();
    // The sign test is needed: cast to 64 unsigned bits, -1 becomes the largest value and would
    // pass for a uint64 member.
    if (v < 0 || static_cast<std::uint64_t>(v) > kMax) return range();
    out = static_cast<Int>(v);
    return {};
  }
  return range();
}

}  // namespace

// The reads in the list have all run before this function starts, so members after the failing one
// may already be assigned.
std::expected<void, std::string> first_error(
    std::initializer_list<std::expected<void, std::string>> results) {
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

std::expected<void, std::string> expect_object(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  return {};
}

std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                             std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_string()) return type_error(key, "a string");
  out = it->get<std::string>();
  return {};
}

std::expected<void, std::string> read_member(const Json& object, std::string_view key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_boolean()) return type_error(key, "a boolean");
  out = it->get<bool>();
  return {};
}

std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                             std::uint16_t& out) {
  return read_unsigned(object, key, out);
}

std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                             std::uint32_t& out) {
  return read_unsigned(object, key, out);
}

std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                             std::uint64_t& out) {
  return read_unsigned(object, key, out);
}

std::expected<void, std::string> read_member(const Json& object, std::string_view key,
                                             std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_array()) return type_error(key, "an array of strings");
  // Collected aside so that a bad element halfway leaves out as it was; the result replaces out
  // and is not appended.
  std::vector<std::string> values;
  for (const auto& element : *it) {
    if (!element.is_string()) return type_error(key, "an array of strings");
    values.push_back(element.get<std::string>());
  }
  out = std::move(values);
  return {};
}

}  // namespace sonvex_core::config
