/*
 * Checks the JSON form of AudioDspSettings in both directions: which members are written and in
 * what order, what the reader fills in when members are absent, and how it words a refusal. Most
 * reading tests take a copy of full_document(), change or erase members of it and pass it to
 * settings_from_json, whose result holds either settings or an error text. Because the unchanged
 * document is accepted, a refusal can be traced to the member that a test altered.
 */
#include "sonvex-audio/dsp/settings_json.hpp"

#include <gtest/gtest.h>

#include <cfloat>

namespace sonvex_audio::dsp {
namespace {

using Json = nlohmann::ordered_json;

// A complete document with every member at a non-default value.
Json full_document() {
  // The equalizer has three gains rather than ten and "VAD" appears twice in the chain, so a
  // reader that padded the gains or dropped duplicates would fail the round-trip test.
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
  // Iteration gives the order of writing only because the object is an ordered_json; a plain
  // nlohmann::json sorts its keys and would list aecEnabled first.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "gain", "nsEnabled", "nsType", "nsIntensity", "dereverbEnabled", "dereverbLevel",
                "agcEnabled", "agcTarget", "agcAttack", "agcDecay", "vadEnabled", "vadThreshold",
                "aecEnabled", "outputBufferMs", "processingChain", "equalizer"}));
  // The JSON number type matters as well as the value: the reader refuses 300.0 as a buffer
  // length, so a length written as a float could not be read back.
  EXPECT_TRUE(json["outputBufferMs"].is_number_unsigned());
  EXPECT_TRUE(json["gain"].is_number_float());
  EXPECT_EQ(json["equalizer"].dump(),
            R"({"enabled":false,"preAmp":0.0,"gains":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]})");
  // An emptied chain has to be written as an empty array, not left out and not replaced by null.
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

  // Values that are easily damaged on the way through text: 0.1f has no exact binary form, FLT_MIN
  // is the smallest normal float, and 4294967295 is the largest 32-bit unsigned value. Rounding to
  // a few digits or passing through a signed 32-bit integer would break the equality below.
  AudioDspSettings odd;
  odd.gain_db = 0.1f;
  odd.vad_threshold_dbfs = -FLT_MAX;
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
  // The members still present keep the document's values; filling in the absent ones must not
  // reset them.
  EXPECT_EQ(read->ns_type, "RNNoise");
  EXPECT_EQ(read->vad_threshold_dbfs, -55.5f);
}

TEST(DspSettingsJson, AcceptsAnyNumberForFloats) {
  struct Case {
    const char* name;
    const char* value;
    float want;
  };
  // As a double, 3.4028235e38 lies slightly above FLT_MAX and only rounds to it, so a plain
  // comparison with FLT_MAX before narrowing would refuse it. At the other end, 1e-60 is too small
  // for a float and is accepted as 0.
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
    // Parsing the text lets the library pick the number type: 3 is stored as unsigned, -7 as
    // signed and 1.5e2 as floating point, so the reader meets all three.
    json["gain"] = Json::parse(c.value);
    auto read = settings_from_json(json);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->gain_db, c.want);
  }
}

TEST(DspSettingsJson, RejectsWithAnErrorNamingTheMember) {
  struct Case {
    const char* name;
    const char* pointer;  // member to change ("" replaces the document)
    const char* value;    // nullptr removes the member
    const char* error;    // text the error must contain
  };
  // Faults inside arrays are named with a zero-based index: in ["AEC", 1] the second entry is
  // wrong, so the error contains `processingChain[1]`.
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
      // Erasing by the pointer's last token works because the removal cases name top-level
      // members; with a nested path this would look for the key in the root object.
      json.erase(pointer.back());
    } else {
      json[pointer] = Json::parse(c.value);
    }
    auto read = settings_from_json(json);
    // ASSERT ends the test if the document was accepted, so error() is read only from a failed
    // result.
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

TEST(DspSettingsJson, TheFirstFaultInMemberOrderDecides) {
  // Three faults at once: gain and agcDecay are missing and nsType is null. gain is damaged last
  // but comes first in member order, so its error must be the one reported.
  auto json = full_document();
  json.erase("agcDecay");
  json["nsType"] = nullptr;
  json.erase("gain");
  auto read = settings_from_json(json);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "missing field `gain`");
}

}  // namespace
}  // namespace sonvex_audio::dsp
