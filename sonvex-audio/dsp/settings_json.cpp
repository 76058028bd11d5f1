/*
 * Converts the processing settings to and from JSON by walking the field lists, with overloads
 * chosen by each member's type doing the work per value. Reading starts from a record holding its
 * defaults, overwrites what the object supplies and stops at the first fault. Writing follows the
 * same lists, so the two directions share keys and order. The equalizer goes through its own
 * public functions, which use the same two generic walkers with its own list.
 */
#include "sonvex-audio/dsp/settings_json.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "sonvex-audio/dsp/settings_fields.hpp"

namespace sonvex_audio::dsp {
namespace {

using Json = nlohmann::ordered_json;
using Error = std::string;

// A double at or beyond this magnitude rounds to infinity as an f32; anything
// below rounds to a finite value, FLT_MAX's own shortest text included.
constexpr double kF32Overflow = 0x1.ffffffp127;

Error missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

Error wrong_type(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

std::expected<void, Error> decode(const Json& value, std::string_view key, bool& out) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(key, "a boolean"));
  out = value.get<bool>();
  return {};
}

std::expected<void, Error> decode(const Json& value, std::string_view key, float& out) {
  if (!value.is_number()) return std::unexpected(wrong_type(key, "a number"));
  double wide = value.get<double>();
  // The negated comparison refuses NaN as well as large values, because any comparison with NaN is
  // false. 1e39 is refused, for example.
  if (!(std::fabs(wide) < kF32Overflow)) {
    return std::unexpected(
        fmt::format("invalid value for `{}`: {} is outside the 32-bit float range", key, wide));
  }
  out = static_cast<float>(wide);
  return {};
}

std::expected<void, Error> decode(const Json& value, std::string_view key, std::uint32_t& out) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // The library also answers true to is_number_integer for unsigned values, so the unsigned case
  // is tested first. The signed branch serves integers stored as signed, such as -1, which is
  // refused. A number stored as floating point, such as 300.0, matches neither branch.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= kMax) {
      out = static_cast<std::uint32_t>(n);
      return {};
    }
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) {
      out = static_cast<std::uint32_t>(n);
      return {};
    }
  }
  return std::unexpected(wrong_type(key, "an integer from 0 to 4294967295"));
}

std::expected<void, Error> decode(const Json& value, std::string_view key, std::string& out) {
  if (!value.is_string()) return std::unexpected(wrong_type(key, "a string"));
  out = value.get<std::string>();
  return {};
}

std::expected<void, Error> decode(const Json& value, std::string_view key,
                                  std::vector<std::string>& out) {
  if (!value.is_array()) return std::unexpected(wrong_type(key, "an array of strings"));
  // Items are gathered apart and moved in at the end, so a bad element leaves the caller's list as
  // it was.
  std::vector<std::string> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      // The index becomes part of the name, as in `processingChain[2]`.
      return std::unexpected(wrong_type(fmt::format("{}[{}]", key, i), "a string"));
    }
    items.push_back(value[i].get<std::string>());
  }
  out = std::move(items);
  return {};
}

std::expected<void, Error> decode(const Json& value, std::string_view key,
                                  std::vector<float>& out) {
  if (!value.is_array()) return std::unexpected(wrong_type(key, "an array of numbers"));
  // The list is sized up front so that the float overload can write straight into each slot; its
  // range check and error text then apply per element, with a name such as `gains[3]`.
  std::vector<float> items(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = decode(value[i], fmt::format("{}[{}]", key, i), items[i]);
    if (!item) return item;
  }
  out = std::move(items);
  return {};
}

// equalizer_from_json names the member itself.
std::expected<void, Error> decode(const Json& value, std::string_view, EqualizerConfig& out) {
  auto equalizer = equalizer_from_json(value);
  // The error is passed on unchanged, since it already names the nested member.
  if (!equalizer) return std::unexpected(std::move(equalizer.error()));
  out = std::move(*equalizer);
  return {};
}

// The first fault of a record's members, read in the list's order. An absent member
// is left as the record holds it, cleared or refused, as its field says.
template <class Record, std::size_t N>
std::expected<void, Error> read_fields(const Json& object, Record& record,
                                       const std::array<Field<Record>, N>& fields) {
  for (const auto& field : fields) {
    // The lambda is instantiated once per member type, and the type of out picks the decode
    // overload. A member type added to the variant therefore needs an overload here to compile.
    auto read = visit_member(record, field, [&](auto& out) -> std::expected<void, Error> {
      auto it = object.find(field.key);
      if (it != object.end()) return decode(*it, field.key, out);
      switch (field.absent) {
        case WhenAbsent::Refuse:
          return std::unexpected(missing(field.key));
        case WhenAbsent::Empty:
          // The lambda must compile for every member type, and bool or float has no clear(). For
          // the chain, this replaces the default stages already in the record with an empty list.
          if constexpr (requires { out.clear(); }) out.clear();
          return {};
        case WhenAbsent::Default:
          return {};
      }
      return {};
    });
    // Fields read before the fault stay written, so callers must drop the record on error, as both
    // readers below do with their local one.
    if (!read) return read;
  }
  return {};
}

Json value_to_json(bool value) { return value; }
// Widening is exact, so narrowing a finite value again on reading gives back the same float.
Json value_to_json(float value) { return static_cast<double>(value); }
Json value_to_json(std::uint32_t value) { return value; }
Json value_to_json(const std::string& value) { return value; }
Json value_to_json(const EqualizerConfig& value) { return equalizer_to_json(value); }
template <class T>
Json value_to_json(const std::vector<T>& values) {
  // Made an array explicitly: a default Json is null, and an empty list would then be written as
  // null, which the reader refuses.
  Json array = Json::array();
  for (const auto& v : values) array.push_back(value_to_json(v));
  return array;
}

template <class Record, std::size_t N>
Json write_fields(const Record& record, const std::array<Field<Record>, N>& fields) {
  // The ordered JSON type keeps insertion order, so the list's order becomes the order of the
  // output.
  Json json = Json::object();
  for (const auto& field : fields) {
    visit_member(record, field,
                 [&](const auto& value) { json[std::string(field.key)] = value_to_json(value); });
  }
  return json;
}

}  // namespace

Json equalizer_to_json(const EqualizerConfig& equalizer) {
  return write_fields(equalizer, kEqualizerFields);
}

Json settings_to_json(const AudioDspSettings& s) { return write_fields(s, kDspFields); }

std::expected<EqualizerConfig, std::string> equalizer_from_json(const Json& json) {
  // The name is fixed here because this function receives no key, even when it is called for the
  // nested member.
  if (!json.is_object()) return std::unexpected(wrong_type("equalizer", "an object"));
  EqualizerConfig eq;
  auto read = read_fields(json, eq, kEqualizerFields);
  if (!read) return std::unexpected(std::move(read.error()));
  return eq;
}

std::expected<AudioDspSettings, std::string> settings_from_json(const Json& json) {
  if (!json.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  // Starts from the record's initialisers, which is what an absent member marked Default keeps.
  // The result is not sanitized: any string passes as `nsType`, even one that names no engine.
  AudioDspSettings s;
  auto read = read_fields(json, s, kDspFields);
  if (!read) return std::unexpected(std::move(read.error()));
  return s;
}

}  // namespace sonvex_audio::dsp
