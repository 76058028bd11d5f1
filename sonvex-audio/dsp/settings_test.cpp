#include "sonvex-audio/dsp/settings.hpp"

#include <gtest/gtest.h>

#include <cfloat>

#include "sonvex-log/sink.hpp"

namespace sonvex_audio::dsp {
namespace {

using Json = nlohmann::ordered_json;

// A complete document with every member at a non-default value.
Json full_document() {
  return Json::parse(R"({
    "gain": 3.5, "nsEnabled": true, "nsType": "RNNoise", "nsIntensity": 80.0,
    "dereverbEnabled": true, "dereverbLevel": 20.0, "agcEnabled": true, "agcTarget": 12000.0,
    "agcAttack": 10.0, "agcDecay": 5.0, "vadEnabled": true, "vadThreshold": -55.5,
    "aecEnabled": true, "outputBufferMs": 450, "processingChain": ["VAD", "Plugin:x", "VAD"],
    "equalizer": {"enabled": true, "preAmp": -2.0, "gains": [1, 2, 3]}
  })");
}

TEST(DspSettingsJson, WritesAllMembersInOrder) {
  auto json = settings_to_json(AudioDspSettings::defaults());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "gain", "nsEnabled", "nsType", "nsIntensity", "dereverbEnabled", "dereverbLevel",
                "agcEnabled", "agcTarget", "agcAttack", "agcDecay", "vadEnabled", "vadThreshold",
                "aecEnabled", "outputBufferMs", "processingChain", "equalizer"}));
  EXPECT_TRUE(json["outputBufferMs"].is_number_unsigned());
  EXPECT_TRUE(json["gain"].is_number_float());
  EXPECT_EQ(json["equalizer"].dump(),
            R"({"enabled":false,"preAmp":0.0,"gains":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]})");
  AudioDspSettings empty_chain;
  empty_chain.processing_chain.clear();
  EXPECT_EQ(settings_to_json(empty_chain)["processingChain"].dump(), "[]");
}

TEST(DspSettingsJson, RoundTripsEveryMember) {
  auto read = settings_from_json(full_document());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->processing_chain, (std::vector<std::string>{"VAD", "Plugin:x", "VAD"}));
  EXPECT_EQ(read->equalizer.gains, (std::vector<float>{1, 2, 3}));
  auto again = settings_from_json(settings_to_json(*read));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *read);

  AudioDspSettings odd;
  odd.gain = 0.1f;
  odd.vad_threshold = -FLT_MAX;
  odd.agc_decay = FLT_MIN;
  odd.output_buffer_ms = 4294967295u;
  auto odd_again = settings_from_json(settings_to_json(odd));
  ASSERT_TRUE(odd_again) << odd_again.error();
  EXPECT_EQ(*odd_again, odd);
}

TEST(DspSettingsJson, OptionalMembersTakeTheirReadingDefaults) {
  auto json = full_document();
  json.erase("outputBufferMs");
  json.erase("processingChain");
  json.erase("equalizer");
  json["unknown"] = nullptr;  // ignored whatever its value
  auto read = settings_from_json(json);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->output_buffer_ms, 300u);
  EXPECT_TRUE(read->processing_chain.empty());
  EXPECT_EQ(read->equalizer, EqualizerConfig::defaults());
  EXPECT_EQ(read->ns_type, "RNNoise");
  EXPECT_EQ(read->vad_threshold, -55.5f);
}

TEST(DspSettingsJson, AcceptsAnyNumberForFloats) {
  struct Case {
    const char* name;
    const char* value;
    float want;
  };
  const Case cases[] = {
      {"integer", "3", 3.0f},
      {"negative integer", "-7", -7.0f},
      {"exponent", "1.5e2", 150.0f},
      {"f32 shortest of FLT_MAX", "3.4028235e38", FLT_MAX},
      {"underflow to zero", "1e-60", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = full_document();
    json["gain"] = Json::parse(c.value);
    auto read = settings_from_json(json);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->gain, c.want);
  }
}

TEST(DspSettingsJson, RejectsWithAnErrorNamingTheMember) {
  struct Case {
    const char* name;
    const char* pointer;  // member to change ("" replaces the document)
    const char* value;    // nullptr removes the member
    const char* error;    // text the error must contain
  };
  const Case cases[] = {
      {"missing gain", "/gain", nullptr, "missing field `gain`"},
      {"missing aecEnabled", "/aecEnabled", nullptr, "missing field `aecEnabled`"},
      {"null gain", "/gain", "null", "`gain`"},
      {"string for bool", "/nsEnabled", "\"true\"", "`nsEnabled`"},
      {"number for bool", "/vadEnabled", "1", "`vadEnabled`"},
      {"number for string", "/nsType", "2", "`nsType`"},
      {"gain beyond f32", "/gain", "1e39", "`gain`"},
      {"fractional buffer", "/outputBufferMs", "300.0", "`outputBufferMs`"},
      {"negative buffer", "/outputBufferMs", "-1", "`outputBufferMs`"},
      {"buffer beyond u32", "/outputBufferMs", "4294967296", "`outputBufferMs`"},
      {"chain not an array", "/processingChain", "\"AEC\"", "`processingChain`"},
      {"chain entry not a string", "/processingChain", "[\"AEC\", 1]", "`processingChain[1]`"},
      {"equalizer not an object", "/equalizer", "[]", "`equalizer`"},
      {"equalizer without gains", "/equalizer", R"({"enabled": true, "preAmp": 0})",
       "missing field `gains`"},
      {"equalizer without preAmp", "/equalizer", R"({"enabled": true, "gains": []})",
       "missing field `preAmp`"},
      {"gain entry not a number", "/equalizer",
       R"({"enabled": true, "preAmp": 0, "gains": [0, "1"]})", "`gains[1]`"},
      {"document not an object", "", "[]", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = full_document();
    Json::json_pointer pointer(c.pointer);
    if (c.value == nullptr) {
      json.erase(pointer.back());
    } else {
      json[pointer] = Json::parse(c.value);
    }
    auto read = settings_from_json(json);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

TEST(DspSettingsJson, TheFirstFaultInMemberOrderDecides) {
  auto json = full_document();
  json.erase("agcDecay");
  json["nsType"] = nullptr;
  json.erase("gain");
  auto read = settings_from_json(json);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "missing field `gain`");
}

TEST(EqualizerConfig, BandGainCountsMissingBandsAsZeroAndIgnoresExtras) {
  EqualizerConfig five;
  five.gains = {1, 2, 3, 4, 5};
  EXPECT_EQ(five.band_gain(4), 5.0f);
  EXPECT_EQ(five.band_gain(5), 0.0f);
  EXPECT_EQ(five.band_gain(9), 0.0f);
  EqualizerConfig twelve;
  twelve.gains.assign(12, 6.0f);
  EXPECT_EQ(twelve.band_gain(9), 6.0f);
  EXPECT_EQ(twelve.band_gain(10), 0.0f);
}

TEST(DspSettingsSanitize, ReplacesUnknownEngineNames) {
  struct Case {
    const char* ns_type;
    const char* want;
  };
  const Case cases[] = {{"Speexdsp", "Speexdsp"}, {"RNNoise", "RNNoise"}, {"Silvane", "Silvane"},
                        {"rnnoise", "Silvane"},   {"", "Silvane"},        {"Foo", "Silvane"},
                        {"Speexdsp ", "Silvane"}};
  for (const auto& c : cases) {
    AudioDspSettings s;
    s.ns_type = c.ns_type;
    s.sanitize();
    EXPECT_EQ(s.ns_type, c.want) << '"' << c.ns_type << '"';
  }
}

TEST(DspSettingsSanitize, SwitchesAecOffOnlyWithoutAReference) {
  struct Case {
    const char* name;
    AecSupport support;
    bool enabled;
    bool want;
    const char* warning;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"supported", {true, std::nullopt}, true, true, nullptr},
      {"supported with a reason", {true, AecStatusReason::ReferenceLost}, true, true, nullptr},
      {"unsupported, off", {false, AecStatusReason::UnsupportedOs}, false, false, nullptr},
      {"unsupported",
       {false, AecStatusReason::UnsupportedOs},
       true,
       false,
       "[AEC] Disabled: no far-end reference capture is available (unsupported_os)"},
      {"unsupported, no reason",
       {false, std::nullopt},
       true,
       false,
       "[AEC] Disabled: no far-end reference capture is available (unknown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sonvex_log::ScopedCapture capture;
    AudioDspSettings s;
    s.aec_enabled = c.enabled;
    s.gain = 1e30f;  // numbers are never limited here
    s.sanitize(c.support);
    EXPECT_EQ(s.aec_enabled, c.want);
    EXPECT_EQ(s.gain, 1e30f);
    auto records = capture.records();
    if (c.warning == nullptr) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, c.warning);
      EXPECT_EQ(records[0].level, sonvex_log::Level::Warn);
      EXPECT_EQ(records[0].target, "sonvex_audio::dsp");
    }
  }
}

TEST(AecSupport, LinuxAlwaysHasAReferenceSoStoredSettingsSurvive) {
  EXPECT_EQ(aec_support(), (AecSupport{true, std::nullopt}));
  sonvex_log::ScopedCapture capture;
  AudioDspSettings s;
  s.aec_enabled = true;
  s.sanitize();
  EXPECT_TRUE(s.aec_enabled);
  EXPECT_TRUE(capture.records().empty());
}

TEST(AecStatusReason, CodesAndNamesRoundTrip) {
  const std::pair<std::uint8_t, std::string_view> table[] = {
      {0, "inference_failed"},      {1, "model_load_failed"}, {2, "permission_denied"},
      {3, "pipewire_unavailable"},  {4, "reference_lost"},    {5, "unsupported_os"},
      {6, "virtual_source_missing"}};
  for (auto [code, name] : table) {
    auto reason = aec_reason_from_code(code);
    ASSERT_TRUE(reason) << int(code);
    EXPECT_EQ(aec_reason_name(*reason), name);
    EXPECT_EQ(aec_reason_code(reason), code);
    EXPECT_EQ(parse_aec_reason(name), reason);
    EXPECT_EQ(fmt::format("{}", *reason), name);
  }
  EXPECT_EQ(aec_reason_code(std::nullopt), 255);
  EXPECT_EQ(aec_reason_from_code(255), std::nullopt);
  EXPECT_EQ(aec_reason_from_code(7), std::nullopt);
  EXPECT_EQ(aec_reason_name(std::nullopt), "unknown");
  EXPECT_EQ(aec_reason_name(static_cast<AecStatusReason>(9)), "unknown");
  EXPECT_EQ(parse_aec_reason("unknown"), std::nullopt);
}

TEST(ChainNames, PluginEntriesRoundTrip) {
  for (std::string_view id : {"", "x", "com.example.echo/node-1", "Plugin:nested"}) {
    auto name = plugin_stage_name(id);
    EXPECT_TRUE(name.starts_with("Plugin:"));
    EXPECT_EQ(plugin_stage_id(name), id);
    EXPECT_EQ(chain_stage(name), ChainStage::Plugin);
  }
  for (std::string_view other : {"Plugins", "Plugin", "plugin:x", "Plug", "", " Plugin:x"}) {
    EXPECT_EQ(plugin_stage_id(other), std::nullopt) << '"' << other << '"';
  }
}

TEST(ChainNames, StagesAreExactAndCaseSensitive) {
  const std::pair<std::string_view, std::optional<ChainStage>> table[] = {
      {"AEC", ChainStage::Aec},
      {"NoiseReduction", ChainStage::NoiseReduction},
      {"Dereverb", ChainStage::Dereverb},
      {"Equalizer", ChainStage::Equalizer},
      {"Amplifier", ChainStage::Amplifier},
      {"AGC", ChainStage::Agc},
      {"VAD", ChainStage::Vad},
      {"Plugins", ChainStage::Plugins},
      {"aec", std::nullopt},
      {"VAD ", std::nullopt},
      {"", std::nullopt}};
  for (auto [entry, want] : table) EXPECT_EQ(chain_stage(entry), want) << '"' << entry << '"';
  for (auto engine : {NsEngine::Speexdsp, NsEngine::Rnnoise, NsEngine::Silvane}) {
    EXPECT_EQ(ns_engine(ns_engine_name(engine)), engine);
  }
}

}  // namespace
}  // namespace sonvex_audio::dsp
