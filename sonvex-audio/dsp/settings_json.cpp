#include "sonvex-audio/dsp/settings_json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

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
  if (!(std::fabs(wide) < kF32Overflow)) {
    return std::unexpected(
        fmt::format("invalid value for `{}`: {} is outside the 32-bit float range", key, wide));
  }
  out = static_cast<float>(wide);
  return {};
}

std::expected<void, Error> decode(const Json& value, std::string_view key, std::uint32_t& out) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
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
  std::vector<std::string> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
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
  if (!equalizer) return std::unexpected(std::move(equalizer.error()));
  out = std::move(*equalizer);
  return {};
}

// Reads one member; absent leaves out unchanged, or is an error when required.
class MemberReader {
 public:
  explicit MemberReader(const Json& object) : object_(object) {}

  template <class T>
  MemberReader& required(const char* key, T& out) {
    return read(key, out, true);
  }
  template <class T>
  MemberReader& optional(const char* key, T& out) {
    return read(key, out, false);
  }
  // The first fault, if any.
  [[nodiscard]] std::expected<void, Error> result() { return std::move(result_); }

 private:
  template <class T>
  MemberReader& read(const char* key, T& out, bool is_required) {
    if (!result_) return *this;
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (is_required) result_ = std::unexpected(missing(key));
      return *this;
    }
    result_ = decode(*it, key, out);
    return *this;
  }

  const Json& object_;
  std::expected<void, Error> result_;
};

Json floats_to_json(const std::vector<float>& values) {
  Json array = Json::array();
  for (float v : values) array.push_back(static_cast<double>(v));
  return array;
}

}  // namespace

Json equalizer_to_json(const EqualizerConfig& equalizer) {
  Json json = Json::object();
  json["enabled"] = equalizer.enabled;
  json["preAmp"] = static_cast<double>(equalizer.pre_amp);
  json["gains"] = floats_to_json(equalizer.gains);
  return json;
}

Json settings_to_json(const AudioDspSettings& s) {
  Json json = Json::object();
  json["gain"] = static_cast<double>(s.gain_db);
  json["nsEnabled"] = s.ns_enabled;
  json["nsType"] = s.ns_type;
  json["nsIntensity"] = static_cast<double>(s.ns_intensity_percent);
  json["dereverbEnabled"] = s.dereverb_enabled;
  json["dereverbLevel"] = static_cast<double>(s.dereverb_level_percent);
  json["agcEnabled"] = s.agc_enabled;
  json["agcTarget"] = static_cast<double>(s.agc_target);
  json["agcAttack"] = static_cast<double>(s.agc_attack);
  json["agcDecay"] = static_cast<double>(s.agc_decay);
  json["vadEnabled"] = s.vad_enabled;
  json["vadThreshold"] = static_cast<double>(s.vad_threshold_dbfs);
  json["aecEnabled"] = s.aec_enabled;
  json["outputBufferMs"] = s.output_buffer_ms;
  json["processingChain"] = Json::array();
  for (const auto& entry : s.processing_chain) json["processingChain"].push_back(entry);
  json["equalizer"] = equalizer_to_json(s.equalizer);
  return json;
}

std::expected<EqualizerConfig, std::string> equalizer_from_json(const Json& json) {
  if (!json.is_object()) return std::unexpected(wrong_type("equalizer", "an object"));
  EqualizerConfig eq;
  auto read = MemberReader(json)
                  .required("enabled", eq.enabled)
                  .required("preAmp", eq.pre_amp)
                  .required("gains", eq.gains)
                  .result();
  if (!read) return std::unexpected(std::move(read.error()));
  return eq;
}

std::expected<AudioDspSettings, std::string> settings_from_json(const Json& json) {
  if (!json.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  AudioDspSettings s;
  // What the file leaves out of the optional members.
  s.output_buffer_ms = 300;
  s.processing_chain.clear();
  s.equalizer = EqualizerConfig::defaults();
  auto read = MemberReader(json)
                  .required("gain", s.gain_db)
                  .required("nsEnabled", s.ns_enabled)
                  .required("nsType", s.ns_type)
                  .required("nsIntensity", s.ns_intensity_percent)
                  .required("dereverbEnabled", s.dereverb_enabled)
                  .required("dereverbLevel", s.dereverb_level_percent)
                  .required("agcEnabled", s.agc_enabled)
                  .required("agcTarget", s.agc_target)
                  .required("agcAttack", s.agc_attack)
                  .required("agcDecay", s.agc_decay)
                  .required("vadEnabled", s.vad_enabled)
                  .required("vadThreshold", s.vad_threshold_dbfs)
                  .required("aecEnabled", s.aec_enabled)
                  .optional("outputBufferMs", s.output_buffer_ms)
                  .optional("processingChain", s.processing_chain)
                  .optional("equalizer", s.equalizer)
                  .result();
  if (!read) return std::unexpected(std::move(read.error()));
  return s;
}

}  // namespace sonvex_audio::dsp
