#pragma once
// The one list of the processing settings' members: the JSON key, the member, what an
// absent member means and, for a number a user sets, its range. The JSON reader and
// writer (settings_json.cpp), the desktop program's payload reader, the CLI's keys, the
// TUI's rows, the front end's record (settings-fields writes it) and the fuzz seeds are
// made from it; a member's default is the record's own initialiser.
//
//   for (const auto& field : kDspFields) visit_member(settings, field, [&](auto& value) {...});
//
// A new member is a line in the record and a line here, in the same place; the
// static_assert below counts the record's members against the list.
// Thread: any; everything here is a constant.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sonvex-audio/dsp/settings.hpp"

namespace sonvex_audio::dsp {

// What the reader does when the member is missing from a record.
enum class WhenAbsent {
  Refuse,   // "missing field `{}`"
  Default,  // the record's default
  Empty,    // an empty list
};

// The values a front end lets a user set for a number, and the step of its control;
// every front end refuses beyond them. The record itself keeps any value it is given.
struct FieldRange {
  double min;
  double max;
  double step;
  std::string_view unit;  // empty when the value has none
};

template <class Record>
using FieldMember = std::variant<bool Record::*, float Record::*, std::uint32_t Record::*,
                                 std::string Record::*, std::vector<std::string> Record::*,
                                 std::vector<float> Record::*, EqualizerConfig Record::*>;

template <class Record>
struct Field {
  std::string_view key;
  FieldMember<Record> member;
  WhenAbsent absent;
  std::optional<FieldRange> range = std::nullopt;
};

inline constexpr std::array<Field<EqualizerConfig>, 3> kEqualizerFields{{
    {"enabled", &EqualizerConfig::enabled, WhenAbsent::Refuse},
    {"preAmp", &EqualizerConfig::pre_amp, WhenAbsent::Refuse},
    {"gains", &EqualizerConfig::gains, WhenAbsent::Refuse},
}};

// In the record's order, which is the order of the JSON form.
inline constexpr std::array<Field<AudioDspSettings>, 16> kDspFields{{
    {"gain", &AudioDspSettings::gain_db, WhenAbsent::Refuse, FieldRange{-50, 50, 1, "dB"}},
    {"nsEnabled", &AudioDspSettings::ns_enabled, WhenAbsent::Refuse},
    {"nsType", &AudioDspSettings::ns_type, WhenAbsent::Refuse},
    {"nsIntensity", &AudioDspSettings::ns_intensity_percent, WhenAbsent::Refuse,
     FieldRange{0, 100, 1, "%"}},
    {"dereverbEnabled", &AudioDspSettings::dereverb_enabled, WhenAbsent::Refuse},
    {"dereverbLevel", &AudioDspSettings::dereverb_level_percent, WhenAbsent::Refuse,
     FieldRange{0, 100, 1, "%"}},
    {"agcEnabled", &AudioDspSettings::agc_enabled, WhenAbsent::Refuse},
    {"agcTarget", &AudioDspSettings::agc_target, WhenAbsent::Refuse, FieldRange{0, 32767, 1, ""}},
    {"agcAttack", &AudioDspSettings::agc_attack, WhenAbsent::Refuse, FieldRange{1, 100, 1, ""}},
    {"agcDecay", &AudioDspSettings::agc_decay, WhenAbsent::Refuse, FieldRange{1, 100, 1, ""}},
    {"vadEnabled", &AudioDspSettings::vad_enabled, WhenAbsent::Refuse},
    {"vadThreshold", &AudioDspSettings::vad_threshold_dbfs, WhenAbsent::Refuse,
     FieldRange{-100, 0, 1, "dBFS"}},
    {"aecEnabled", &AudioDspSettings::aec_enabled, WhenAbsent::Refuse},
    {"outputBufferMs", &AudioDspSettings::output_buffer_ms, WhenAbsent::Default,
     FieldRange{100, 1200, 100, "ms"}},
    {"processingChain", &AudioDspSettings::processing_chain, WhenAbsent::Empty},
    {"equalizer", &AudioDspSettings::equalizer, WhenAbsent::Default},
}};

// Calls fn with the record's member that field names.
template <class Record, class F>
decltype(auto) visit_member(Record& record, const Field<std::remove_const_t<Record>>& field,
                            F&& fn) {
  return std::visit([&](auto member) -> decltype(auto) { return fn(record.*member); },
                    field.member);
}

// The field a key names, or none. Exact and case-sensitive.
template <class Record, std::size_t N>
[[nodiscard]] constexpr const Field<Record>* find_field(const std::array<Field<Record>, N>& fields,
                                                        std::string_view key) {
  for (const auto& field : fields)
    if (field.key == key) return &field;
  return nullptr;
}

[[nodiscard]] constexpr const Field<AudioDspSettings>* dsp_field(std::string_view key) {
  return find_field(kDspFields, key);
}

// How many members lead the list that the reader requires; the required ones come first,
// so a record given as an array of values may leave out only the rest.
template <class Record, std::size_t N>
[[nodiscard]] constexpr std::size_t required_count(const std::array<Field<Record>, N>& fields) {
  std::size_t count = 0;
  while (count < N && fields[count].absent == WhenAbsent::Refuse) ++count;
  return count;
}

namespace detail {

// Converts to any member's type; only ever named in unevaluated braces.
struct AnyMember {
  template <class T>
  operator T() const;  // NOLINT(google-explicit-constructor)
};

template <class T, std::size_t... I>
constexpr bool brace_initialisable(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}

// The number of members of an aggregate: the most values its braces take.
template <class T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (brace_initialisable<T>(std::make_index_sequence<N + 1>{})) {
    return member_count<T, N + 1>();
  } else {
    return N;
  }
}

template <class Record, std::size_t N>
constexpr bool required_lead(const std::array<Field<Record>, N>& fields) {
  for (std::size_t i = required_count(fields); i < N; ++i)
    if (fields[i].absent == WhenAbsent::Refuse) return false;
  return true;
}

}  // namespace detail

static_assert(detail::member_count<AudioDspSettings>() == kDspFields.size(),
              "every member of AudioDspSettings needs its line in kDspFields");
static_assert(detail::member_count<EqualizerConfig>() == kEqualizerFields.size(),
              "every member of EqualizerConfig needs its line in kEqualizerFields");
static_assert(detail::required_lead(kDspFields) && detail::required_lead(kEqualizerFields),
              "required members come first");

}  // namespace sonvex_audio::dsp
