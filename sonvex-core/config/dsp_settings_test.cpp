/*
 * Exercises loading and saving of settings.json in a scoped configuration folder, comparing both
 * the decoded record and the text on disk. The helpers build a document from the required members,
 * write it and read back what a save produced. The parameterised part feeds in damaged documents
 * and tells two outcomes apart: one member falls back while the rest is kept, or the whole file
 * gives way to the defaults.
 */
#include "sonvex-core/config/dsp_settings.hpp"

#include "sonvex-audio/dsp/settings_json.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fstream>
#include <iterator>
#include <string>

#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::config {
namespace {

using sonvex_audio::dsp::AudioDspSettings;
using sonvex_audio::dsp::EqualizerConfig;
using testing::ScopedConfigDir;

// Compared byte for byte, so it fixes the member order, the two-space indent, the absence of a
// final newline and the number forms: floats carry a decimal point (50.0), while outputBufferMs,
// an integer, does not (300).
constexpr std::string_view kDefaultsText = R"({
  "gain": 0.0,
  "nsEnabled": false,
  "nsType": "Silvane",
  "nsIntensity": 50.0,
  "dereverbEnabled": false,
  "dereverbLevel": 50.0,
  "agcEnabled": false,
  "agcTarget": 16000.0,
  "agcAttack": 50.0,
  "agcDecay": 50.0,
  "vadEnabled": false,
  "vadThreshold": -40.0,
  "aecEnabled": false,
  "outputBufferMs": 300,
  "processingChain": [
    "AEC",
    "NoiseReduction",
    "Dereverb",
    "Equalizer",
    "Amplifier",
    "AGC",
    "VAD"
  ],
  "equalizer": {
    "enabled": false,
    "preAmp": 0.0,
    "gains": [
      0.0,
      0.0,
      0.0,
      0.0,
      0.0,
      0.0,
      0.0,
      0.0,
      0.0,
      0.0
    ]
  }
})";

// The thirteen required members, with non-default values.
constexpr std::string_view kRequired =
    R"("gain": 0.1, "nsEnabled": true, "nsType": "Speexdsp", "nsIntensity": 70,
       "dereverbEnabled": true, "dereverbLevel": 30.5, "agcEnabled": true, "agcTarget": 9000,
       "agcAttack": 1.25, "agcDecay": 2, "vadEnabled": true, "vadThreshold": -50,
       "aecEnabled": true)";

// Extra members follow the required ones after a comma. Passing a name that kRequired already has
// makes a repeated key, which the repeated_member case relies on.
std::string document(std::string_view extra = "") {
  std::string text = "{";
  text += kRequired;
  if (!extra.empty()) {
    text += ", ";
    text += extra;
  }
  return text + "}";
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the caller loads it.
void write_settings(const ScopedConfigDir& dir, std::string_view text) {
  std::filesystem::create_directories(dir.dir());
  std::ofstream(dir.dir() / "settings.json", std::ios::binary) << text;
}

// A file that is not valid UTF-8 also yields "<missing>", since read_text_file does not
// distinguish the causes.
std::string saved_text(const ScopedConfigDir& dir) {
  return read_text_file(dir.dir() / "settings.json").value_or("<missing>");
}

TEST(DspSettingsFile, DefaultsAreWrittenExactly) {
  ScopedConfigDir dir;
  ASSERT_TRUE(save_dsp_settings(AudioDspSettings::defaults()));
  EXPECT_EQ(saved_text(dir), kDefaultsText);
  // Only the target is left behind: the temporary file was renamed.
  auto entries = std::distance(std::filesystem::directory_iterator(dir.dir()), {});
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(load_dsp_settings(), AudioDspSettings::defaults());
}

TEST(DspSettingsFile, MissingFileGivesDefaultsSilently) {
  ScopedConfigDir dir;
  sonvex_log::ScopedCapture capture;
  EXPECT_EQ(load_dsp_settings(), AudioDspSettings::defaults());
  EXPECT_TRUE(capture.records().empty());
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir.dir()));
}

TEST(DspSettingsFile, ReadsTheFileAndSavesFloatsInShortestForm) {
  ScopedConfigDir dir;
  // The document mixes in whole numbers for float members, a two-entry gains list and an unknown
  // member; all of it has to load.
  write_settings(dir, document(R"("outputBufferMs": 250, "processingChain": ["VAD", "Plugin:a"],
      "equalizer": {"enabled": true, "preAmp": -3, "gains": [0.1, 1e-3]}, "extra": [1])"));
  auto loaded = load_dsp_settings();
  EXPECT_EQ(loaded.gain_db, 0.1f);
  EXPECT_EQ(loaded.ns_type, "Speexdsp");
  EXPECT_EQ(loaded.agc_decay, 2.0f);
  EXPECT_EQ(loaded.output_buffer_ms, 250u);
  EXPECT_EQ(loaded.processing_chain, (std::vector<std::string>{"VAD", "Plugin:a"}));
  EXPECT_EQ(loaded.equalizer.gains, (std::vector<float>{0.1f, 1e-3f}));
  // Linux always has a reference, so a stored aecEnabled survives load and save.
  EXPECT_TRUE(loaded.aec_enabled);

  ASSERT_TRUE(save_dsp_settings(loaded));
  auto text = saved_text(dir);
  // Floats are written from their 32-bit value: 0.1f widened to double would print as
  // 0.10000000149011612 instead of 0.1. Whole values gain ".0", and 1e-3 comes out as 0.001.
  for (std::string_view want :
       {"\"gain\": 0.1,", "\"nsIntensity\": 70.0,", "\"dereverbLevel\": 30.5,",
        "\"agcAttack\": 1.25,", "\"agcDecay\": 2.0,", "\"vadThreshold\": -50.0,",
        "\"aecEnabled\": true,", "\"preAmp\": -3.0,", "      0.1,\n      0.001\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("extra"), std::string::npos);  // unknown members do not survive a save
  EXPECT_EQ(load_dsp_settings(), loaded);
}

// A file as an earlier version stored it, every member away from its default, loads
// to the same record member by member and is saved back byte for byte.
TEST(DspSettingsFile, AStoredFileLoadsTheSameAndSavesBackUnchanged) {
  std::ifstream in(SONVEX_SOURCE_DIR "/sonvex-core/config/testdata/settings.json",
                   std::ios::binary);
  ASSERT_TRUE(in) << "the stored sample is missing";
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ScopedConfigDir dir;
  sonvex_log::ScopedCapture capture;
  write_settings(dir, stored);

  AudioDspSettings want;
  want.gain_db = -12.5f;
  want.ns_enabled = true;
  want.ns_type = "RNNoise";
  want.ns_intensity_percent = 85.0f;
  want.dereverb_enabled = true;
  want.dereverb_level_percent = 0.1f;
  want.agc_enabled = true;
  want.agc_target = 12000.0f;
  want.agc_attack = 7.0f;
  want.agc_decay = 99.0f;
  want.vad_enabled = true;
  want.vad_threshold_dbfs = -55.5f;
  want.aec_enabled = true;
  want.output_buffer_ms = 700;
  want.processing_chain = {"VAD", "Plugin:com.example.reverb", "Plugins", "AEC", "Equalizer"};
  want.equalizer =
      EqualizerConfig{.enabled = true,
                      .pre_amp = -3.0f,
                      .gains = {1.5f, -2.25f, 0.0f, 12.0f, -12.0f, 0.3f, 0.0f, 0.0f, 4.0f, -0.5f}};
  const auto loaded = load_dsp_settings();
  EXPECT_EQ(loaded, want);
  EXPECT_TRUE(capture.records().empty()) << "a well-formed file loads without a warning";

  ASSERT_TRUE(save_dsp_settings(loaded));
  EXPECT_EQ(saved_text(dir), stored);
}

TEST(DspSettingsFile, AbsentOptionalMembersTakeTheirReadingDefaults) {
  ScopedConfigDir dir;
  write_settings(dir, document());
  auto loaded = load_dsp_settings();
  EXPECT_EQ(loaded.output_buffer_ms, 300u);
  // An absent chain reads as empty, unlike AudioDspSettings::defaults(), which lists seven stages:
  // the load leaves optional members out of its fall-back values, so the reader's own rule
  // applies.
  EXPECT_TRUE(loaded.processing_chain.empty());
  EXPECT_EQ(loaded.equalizer, EqualizerConfig::defaults());
  EXPECT_EQ(loaded.dereverb_level_percent, 30.5f);
}

TEST(DspSettingsFile, UnknownEngineNameLoadsAsTheDefaultEngine) {
  ScopedConfigDir dir;
  std::string text = document();
  text.replace(text.find("Speexdsp"), 8, "Foo");
  write_settings(dir, text);
  EXPECT_EQ(load_dsp_settings().ns_type, "Silvane");
}

TEST(DspSettingsFile, SavesASanitisedCopyAndLeavesTheCallersRecord) {
  ScopedConfigDir dir;
  AudioDspSettings settings;
  // Engine names are case-sensitive: "RNNoise" is known, while "rnnoise" is not and is stored as
  // the default engine.
  settings.ns_type = "rnnoise";
  ASSERT_TRUE(save_dsp_settings(settings));
  EXPECT_EQ(settings.ns_type, "rnnoise");
  EXPECT_NE(saved_text(dir).find("\"nsType\": \"Silvane\""), std::string::npos);
}

TEST(DspSettingsFile, SaveFailureIsReportedAndLeavesNoFile) {
  ScopedConfigDir dir;
  // With a plain file at the folder's path the folder cannot be created, so the save fails before
  // it writes anything.
  std::ofstream(dir.dir()) << "a file where the folder should be";
  auto saved = save_dsp_settings(AudioDspSettings::defaults());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("create config dir failed: ")) << saved.error();
}

struct Malformed {
  const char* name;
  std::string text;
  const char* reason;  // the warning's reason must contain this
  // The one member that falls back to its default, the rest coming from the
  // file; null when the whole file gives the defaults.
  std::function<void(AudioDspSettings&)> lose = nullptr;
};

void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class DspSettingsMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(DspSettingsMalformed, CostsTheBadMemberOrTheWholeFileWithOneWarning) {
  ScopedConfigDir dir;
  auto want = AudioDspSettings::defaults();
  if (GetParam().lose) {
    // The expected record starts from the intact document rather than the defaults, so the
    // comparison also proves that the other members were kept. It is sanitised because a load
    // sanitises too.
    want = *sonvex_audio::dsp::settings_from_json(*parse_json_text(document()));
    GetParam().lose(want);
    want.sanitize();
  }
  write_settings(dir, GetParam().text);
  sonvex_log::ScopedCapture capture;
  EXPECT_EQ(load_dsp_settings(), want);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, sonvex_log::Level::Warn);
  const auto path = (dir.dir() / "settings.json").string();
  // The wording tells the outcomes apart: a lost member is reported behind the bare path, a lost
  // file as "ignoring malformed".
  std::string prefix =
      GetParam().lose ? "[Config] " + path + ": " : "[Config] ignoring malformed " + path + ": ";
  EXPECT_TRUE(records[0].message.starts_with(prefix)) << records[0].message;
  EXPECT_NE(records[0].message.find(GetParam().reason), std::string::npos) << records[0].message;
}

// Cuts from the member's opening quote through the next comma, so "gain": 0.1, goes and the object
// stays well formed. The member must therefore be followed by another and have no comma in its
// value; aecEnabled, the last one, does not qualify.
std::string without(std::string_view member) {
  std::string text = document();
  auto at = text.find(fmt::format("\"{}\"", member));
  auto end = text.find(',', at);
  text.erase(at, end + 1 - at);
  return text;
}

// The last three rows name no member to lose: a repeated key or broken syntax fails the parse, and
// an array has no members to keep. In buffer_as_float the default equals the number in the file,
// 300, so the expected reason is what shows that the member was refused.
const Malformed kMalformed[] = {
    {"missing_gain", without("gain"), "missing field `gain`",
     [](AudioDspSettings& s) { s.gain_db = AudioDspSettings::defaults().gain_db; }},
    {"missing_vad_threshold", without("vadThreshold"), "missing field `vadThreshold`",
     [](AudioDspSettings& s) {
       s.vad_threshold_dbfs = AudioDspSettings::defaults().vad_threshold_dbfs;
     }},
    {"equalizer_without_gains", document(R"("equalizer": {"enabled": true, "preAmp": 0})"),
     "missing field `gains`", [](AudioDspSettings& s) { s.equalizer = {}; }},
    {"buffer_as_float", document(R"("outputBufferMs": 300.0)"), "`outputBufferMs`",
     [](AudioDspSettings& s) { s.output_buffer_ms = 300; }},
    {"null_chain", document(R"("processingChain": null)"), "`processingChain`",
     [](AudioDspSettings& s) { s.processing_chain.clear(); }},
    {"repeated_member", document(R"("gain": 2)"), "gain"},
    {"not_json", "{\"gain\": ", "line"},
    {"not_an_object", "[1, 2]", "object"},
};

INSTANTIATE_TEST_SUITE_P(All, DspSettingsMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvex_core::config
