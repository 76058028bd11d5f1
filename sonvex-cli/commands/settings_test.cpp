/*
 * Covers the typing of setting values, the settings commands and the chain commands. The pure text
 * functions are tested with plain tables, while the commands run against a scoped configuration
 * folder and a captured console. Successful changes are checked by loading the settings back;
 * refusals are checked by comparing the raw file before and after. The support check for echo
 * cancellation is passed in as a function, so both outcomes can be tested on any machine.
 */
#include "sonvex-cli/commands/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sonvex-cli/testing/captured_console.hpp"
#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/settings/settings_path.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_cli::commands {
namespace {

namespace fs = std::filesystem;
namespace dsp = sonvex_audio::dsp;
using sonvex_core::config::load_dsp_settings;
using sonvex_core::settings::settings_path;

// Asks settings_path for the location, so it reads the same file as the commands. A missing file
// gives an empty string.
std::string file_text() {
  std::ostringstream text;
  text << std::ifstream(settings_path()).rdbuf();
  return text.str();
}

// Each test gets a new folder and console; within one test both build up, so tests that need the
// exact output of a later command use a second console.
class SettingsCommands : public ::testing::Test {
 protected:
  sonvex_core::testing::ScopedConfigDir dir_;
  testing::CapturedConsole io_;
};

// Near misses are as important here as matches: "1e", "." and "0x10" look like numbers but must
// stay text, and "True" must not become a boolean.
TEST(TypedValue, FollowsTheFirstRuleThatFits) {
  struct Case {
    const char* text;
    nlohmann::json want;
  };
  // The pair around INT64_MAX marks where whole numbers give way to floating point. Infinity, nan
  // and the overflowing "1e400" all come out as null.
  const Case cases[] = {
      {"10", 10},
      {"+7", 7},
      {"-45", -45},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 9223372036854775808.0},
      {"2.5", 2.5},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-Infinity", nullptr},
      {"nan", nullptr},
      {"1e400", nullptr},
      {"true", true},
      {"false", false},
      {"True", "True"},
      {"0x10", "0x10"},
      {" 1", " 1"},
      {"1e", "1e"},
      {".", "."},
      {"", ""},
      {"yes", "yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(typed_value(c.text), c.want) << c.text;
}

TEST_F(SettingsCommands, GetPrintsDefaultsWithoutCreatingTheFile) {
  ASSERT_TRUE(settings_get(std::nullopt, io_.console()));
  auto all = io_.out.text();
  // Pins the order of the first members and the two-space indent, not just the values.
  EXPECT_TRUE(all.starts_with("{\n  \"gain\": 0.0,\n  \"nsEnabled\": false,\n")) << all;
  EXPECT_NE(all.find("\"agcTarget\": 16000.0,"), std::string::npos) << all;
  EXPECT_NE(all.find("  \"processingChain\": [\n    \"AEC\",\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("}\n")) << all;

  // The single-key form is compact, so even the nested equalizer record fits on one line. Text
  // values keep their JSON quotes here.
  for (auto [key, want] :
       {std::pair{"gain", "gain = 0.0\n"}, std::pair{"nsType", "nsType = \"Silvane\"\n"},
        std::pair{"agcTarget", "agcTarget = 16000.0\n"},
        std::pair{"equalizer",
                  "equalizer = {\"enabled\":false,\"gains\":[0.0,0.0,0.0,0.0,"
                  "0.0,0.0,0.0,0.0,0.0,0.0],\"preAmp\":0.0}\n"}}) {
    testing::CapturedConsole io;
    ASSERT_TRUE(settings_get(key, io.console()));
    EXPECT_EQ(io.out.text(), want);
  }
  chain_list(io_.console());
  // Checked after both settings_get and chain_list, so neither may create the file while falling
  // back to defaults.
  EXPECT_FALSE(fs::exists(settings_path()));
}

// 0.1 has no exact binary form. The float nearest to it, widened to double, shows the extra digits
// that settings_get is expected to print.
TEST_F(SettingsCommands, GetShowsStoredSinglePrecisionWidened) {
  dsp::AudioDspSettings stored;
  stored.ns_intensity_percent = 0.1f;
  ASSERT_TRUE(sonvex_core::config::save_dsp_settings(stored));
  ASSERT_TRUE(settings_get("nsIntensity", io_.console()));
  EXPECT_EQ(io_.out.text(), "nsIntensity = 0.10000000149011612\n");
}

TEST_F(SettingsCommands, GetOfAnUnknownKeyNamesItOnStandardError) {
  auto got = settings_get("foo", io_.console());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "unknown setting: foo");
  EXPECT_EQ(io_.err.text(), "unknown setting: foo\n");
  EXPECT_EQ(io_.out.text(), "");
  // Key names are case-sensitive: "gain" exists, "Gain" doesn't.
  EXPECT_FALSE(settings_get("Gain", io_.console()));
}

TEST_F(SettingsCommands, SetStoresTheTypedValueAndPrintsWhatWasStored) {
  // Takes the output of the two limit cases, so io_ holds only the line for gain 10 when it is
  // compared below.
  testing::CapturedConsole limits;  // the limits themselves are fine
  ASSERT_TRUE(settings_set("gain", "-50", limits.console()));
  ASSERT_TRUE(settings_set("gain", "50", limits.console()));
  ASSERT_TRUE(settings_set("gain", "10", io_.console()));
  EXPECT_EQ(io_.out.text(), "gain = 10.0\n");
  EXPECT_EQ(load_dsp_settings().gain_db, 10.0f);
  // The whole number 10 has to reach the file as 10.0, in the form of a floating-point field.
  EXPECT_NE(file_text().find("\"gain\": 10.0,"), std::string::npos);

  ASSERT_TRUE(settings_set("vadThreshold", "-45.5", io_.console()));
  ASSERT_TRUE(settings_set("nsEnabled", "true", io_.console()));
  // The plus sign is dropped in typing, so an unsigned field receives 250.
  ASSERT_TRUE(settings_set("outputBufferMs", "+250", io_.console()));
  auto stored = load_dsp_settings();
  EXPECT_EQ(stored.vad_threshold_dbfs, -45.5f);
  EXPECT_TRUE(stored.ns_enabled);
  EXPECT_EQ(stored.output_buffer_ms, 250u);
  EXPECT_EQ(stored.gain_db, 10.0f) << "other keys stay";
}

TEST_F(SettingsCommands, SetRefusesBadNamesAndValuesAndSavesNothing) {
  // Creates the file with a non-default gain, so a refused change that wrote anything, even
  // defaults, would alter the text.
  ASSERT_TRUE(settings_set("gain", "3", io_.console()));
  const auto before = file_text();
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // The early cases fail on the kind of value: "1" is typed as a number and so is no boolean, and
  // "nan" becomes null, which is no number. The later ones have the right kind but lie outside
  // their range, such as agcAttack 0 against a minimum of 1. Where only the key is given as the
  // error, the rest of the reader's text is left open.
  const Case cases[] = {
      {"nsEnabled", "1", "invalid type for `nsEnabled`: expected a boolean"},
      {"nsEnabled", "yes", "invalid type for `nsEnabled`: expected a boolean"},
      {"outputBufferMs", "300.5", "outputBufferMs"},
      {"outputBufferMs", "-1", "outputBufferMs"},
      {"gain", "nan", "invalid type for `gain`: expected a number"},
      {"gain", "loud", "invalid type for `gain`: expected a number"},
      {"gain", "1e9", "gain must be between -50 and 50 dB, got 1e9"},
      {"gain", "-50.5", "gain must be between -50 and 50 dB, got -50.5"},
      {"processingChain", "AEC", "processingChain"},
      {"equalizer", "x", "equalizer"},
      {"foo", "1", "unknown setting: foo (expected gain, nsEnabled, nsType, "},
      {"nsType", "foo", "nsType must be one of Speexdsp, RNNoise or Silvane, got 'foo'"},
      {"nsType", "silvane", "nsType must be one of"},
      {"nsIntensity", "101", "nsIntensity must be between 0 and 100 %, got 101"},
      {"dereverbLevel", "-1", "dereverbLevel must be between 0 and 100 %, got -1"},
      {"agcTarget", "40000", "agcTarget must be between 0 and 32767, got 40000"},
      {"agcAttack", "0", "agcAttack must be between 1 and 100, got 0"},
      {"agcDecay", "1000", "agcDecay must be between 1 and 100, got 1000"},
      {"vadThreshold", "3", "vadThreshold must be between -100 and 0 dBFS, got 3"},
      {"outputBufferMs", "50", "outputBufferMs must be between 100 and 1200 ms, got 50"},
  };
  for (const auto& c : cases) {
    auto got = settings_set(c.key, c.value, io_.console());
    ASSERT_FALSE(got) << c.key << " " << c.value;
    // A substring match, since several cases give only part of the message.
    EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
    EXPECT_EQ(got.error().exit_status, kRefusedExit) << c.key << " " << c.value;
    EXPECT_EQ(file_text(), before) << c.key << " " << c.value;
  }
  // settings_set returns its error without printing it, unlike settings_get with an unknown key.
  EXPECT_EQ(io_.err.text(), "") << "the dispatcher prints the error";
}

// The first save goes around the command, as another program's would. Setting nsType must then
// build on that file and leave its gain of 9 and its one-stage chain alone.
TEST_F(SettingsCommands, SetKeepsWhatAnotherProgramStoredMeanwhile) {
  dsp::AudioDspSettings other;
  other.gain_db = 9.0f;
  other.processing_chain = {"VAD"};
  ASSERT_TRUE(sonvex_core::config::save_dsp_settings(other));
  ASSERT_TRUE(settings_set("nsType", "RNNoise", io_.console()));
  EXPECT_EQ(io_.out.text(), "nsType = \"RNNoise\"\n");
  auto stored = load_dsp_settings();
  EXPECT_EQ(stored.ns_type, "RNNoise");
  EXPECT_EQ(stored.gain_db, 9.0f);
  EXPECT_EQ(stored.processing_chain, std::vector<std::string>{"VAD"});
}

TEST_F(SettingsCommands, EchoCancellationNeedsSupportOnlyWhenSwitchedOn) {
  // Counts the calls, to show when support is asked for and not only what the answer leads to.
  int checks = 0;
  auto unsupported = [&] {
    ++checks;
    return dsp::AecSupport{false, dsp::AecStatusReason::UnsupportedOs};
  };
  // Switching off succeeds with the check still at zero calls, although this check would report no
  // support.
  ASSERT_TRUE(settings_set("aecEnabled", "false", io_.console(), unsupported));
  EXPECT_EQ(checks, 0);
  auto got = settings_set("aecEnabled", "true", io_.console(), unsupported);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "AEC is unavailable: unsupported_os");
  // A missing capability counts as a failure, not a refusal, because the value itself is valid.
  EXPECT_EQ(got.error().exit_status, kFailedExit);
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(load_dsp_settings().aec_enabled);

  // A default AecSupport carries no reason, which settings_set takes as supported.
  ASSERT_TRUE(settings_set("aecEnabled", "true", io_.console(), [] { return dsp::AecSupport{}; }));
  EXPECT_TRUE(load_dsp_settings().aec_enabled);
}

// The folder itself must still be absent afterwards, so printing the path may not create it.
TEST_F(SettingsCommands, PathIsPrintedEvenWithoutTheFolder) {
  settings_path(io_.console());
  EXPECT_EQ(io_.out.text(), (dir_.dir() / "settings.json").string() + "\n");
  EXPECT_FALSE(fs::exists(dir_.dir()));
}

TEST(SplitChain, TrimsPiecesAndDropsEmptyOnes) {
  EXPECT_EQ(split_chain(" AEC , ,NoiseReduction"),
            (std::vector<std::string>{"AEC", "NoiseReduction"}));
  EXPECT_EQ(split_chain(" AEC , NoiseReduction ,, Dereverb "),
            (std::vector<std::string>{"AEC", "NoiseReduction", "Dereverb"}));
  // The ideographic space and the no-break space are trimmed too, so trimming goes beyond ASCII
  // white space.
  EXPECT_EQ(split_chain("\u3000AGC\u00A0"), (std::vector<std::string>{"AGC"}));
  // Operands made only of separators and blanks give an empty list, which chain_set then turns
  // into "empty chain".
  EXPECT_TRUE(split_chain(",,").empty());
  EXPECT_TRUE(split_chain(" , \t, ").empty());
  EXPECT_TRUE(split_chain("").empty());
}

TEST_F(SettingsCommands, ChainSetStoresTheEntriesAndListsThem) {
  ASSERT_TRUE(chain_set({"AEC", "NoiseReduction", "Dereverb"}, io_.console()));
  EXPECT_EQ(io_.out.text(), "processing chain:\n  1. AEC\n  2. NoiseReduction\n  3. Dereverb\n");
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> stored;
  };
  // In the first case the chain starts with AEC, so both later ones are dropped, even the one
  // after Dereverb. In the second it starts with Dereverb, so both stay. The third shows that a
  // plugin stage is accepted by its prefix, whatever id follows.
  const Case cases[] = {
      {{"AEC", "AEC", "Dereverb", "AEC"}, {"AEC", "Dereverb"}},
      {{"Dereverb", "AEC", "AEC"}, {"Dereverb", "AEC", "AEC"}},
      {{"Plugin:com.x", "Plugins"}, {"Plugin:com.x", "Plugins"}},
  };
  for (const auto& c : cases) {
    testing::CapturedConsole io;
    ASSERT_TRUE(chain_set(c.entries, io.console()));
    EXPECT_EQ(load_dsp_settings().processing_chain, c.stored);
  }
  const auto before = file_text();
  // The valid AEC ahead of the unknown stage must not be saved on its own.
  auto bogus = chain_set({"AEC", "Bogus"}, io_.console());
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().exit_status, kRefusedExit);
  EXPECT_TRUE(bogus.error().text.starts_with("unknown chain stage 'Bogus' (expected AEC, "))
      << bogus.error().text;
  EXPECT_EQ(file_text(), before);
}

TEST_F(SettingsCommands, ChainListShowsAnEmptyChain) {
  dsp::AudioDspSettings stored;
  // Saved directly, because chain_set refuses to store an empty chain.
  stored.processing_chain.clear();
  ASSERT_TRUE(sonvex_core::config::save_dsp_settings(stored));
  chain_list(io_.console());
  EXPECT_EQ(io_.out.text(), "processing chain: (empty)\n");
  EXPECT_EQ(chain_set({}, io_.console()).error().text, "empty chain");
}

}  // namespace
}  // namespace sonvex_cli::commands
