/*
 * Tests the rules for AudioDspSettings that lie outside its JSON form: equalizer gains looked up
 * by band, the in-place repair done by sanitize(), and the mapping between stored names and the
 * stage and engine enums. The echo canceller cases pass an explicit AecSupport to sanitize(), so
 * both outcomes can be tested on one platform. Warnings are observed through a ScopedCapture that
 * is created before the call and read after it.
 */
#include "sonvex-audio/dsp/settings.hpp"

#include <gtest/gtest.h>

#include "sonvex-log/sink.hpp"

namespace sonvex_audio::dsp {
namespace {

TEST(EqualizerConfig, BandGainCountsMissingBandsAsZeroAndIgnoresExtras) {
  EqualizerConfig five;
  five.gains = {1, 2, 3, 4, 5};
  // Index 4 is the last of the five stored values; 5 and 9 lie past the end of the vector and must
  // read as 0 instead of touching memory outside it.
  EXPECT_EQ(five.band_gain(4), 5.0f);
  EXPECT_EQ(five.band_gain(5), 0.0f);
  EXPECT_EQ(five.band_gain(9), 0.0f);
  EqualizerConfig twelve;
  twelve.gains.assign(12, 6.0f);
  EXPECT_EQ(twelve.band_gain(9), 6.0f);
  // The vector does hold a value at index 10, but the equalizer has ten bands, so the band limit
  // wins over the vector's length.
  EXPECT_EQ(twelve.band_gain(10), 0.0f);
}

TEST(DspSettingsSanitize, ReplacesUnknownEngineNames) {
  struct Case {
    const char* ns_type;
    const char* want;
  };
  // Matching is exact: lower case, a trailing space or an empty name is enough to fall back to
  // "Silvane".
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
  // Only the combination of unsupported and enabled changes the setting and logs. A reason given
  // together with supported = true has no effect, and a setting that is already off stays off
  // without a warning.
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
    // Has to exist before sanitize() runs to see its warning; one capture per case keeps the
    // record count separate for each row.
    sonvex_log::ScopedCapture capture;
    AudioDspSettings s;
    s.aec_enabled = c.enabled;
    s.gain_db = 1e30f;  // numbers are never limited here
    s.sanitize(c.support);
    EXPECT_EQ(s.aec_enabled, c.want);
    EXPECT_EQ(s.gain_db, 1e30f);
    auto records = capture.records();
    if (c.warning == nullptr) {
      EXPECT_TRUE(records.empty());
    } else {
      // ASSERT guards the indexing below: without a record, records[0] would be out of range.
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
  // Called without an argument, sanitize() must agree with the support reported above: the flag
  // stays on and nothing is logged.
  s.sanitize();
  EXPECT_TRUE(s.aec_enabled);
  EXPECT_TRUE(capture.records().empty());
}

TEST(ChainNames, PluginEntriesRoundTrip) {
  // Ids are opaque text. An empty id still makes a plugin entry, and "Plugin:nested" becomes
  // "Plugin:Plugin:nested", from which only the first prefix may be removed on the way back.
  for (std::string_view id : {"", "x", "com.example.echo/node-1", "Plugin:nested"}) {
    auto name = plugin_stage_name(id);
    EXPECT_TRUE(name.starts_with("Plugin:"));
    EXPECT_EQ(plugin_stage_id(name), id);
    EXPECT_EQ(chain_stage(name), ChainStage::Plugin);
  }
  // The colon belongs to the prefix. "Plugins" is a stage name of its own and must not be taken
  // for a plugin entry with the id "s".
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
  // Each engine's name has to parse back to the same engine, or a stored choice would change when
  // it is read.
  for (auto engine : {NsEngine::Speexdsp, NsEngine::Rnnoise, NsEngine::Silvane}) {
    EXPECT_EQ(ns_engine(ns_engine_name(engine)), engine);
  }
}

}  // namespace
}  // namespace sonvex_audio::dsp
