/*
 * Checks which chain entries a snapshot keeps, how it numbers repeated plugins, what its limits
 * drop and that capturing does not allocate. The tests fill a settings record, capture it and
 * compare the result; those on chain contents go through seen(), which turns the entries into
 * values that compare directly. Several reuse one snapshot, which also shows that a new capture
 * replaces the old one.
 */
#include "sonvex-audio/dsp/chain_snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sonvex-audio/dsp/alloc_count_testing.hpp"

namespace sonvex_audio::dsp {
namespace {

struct Seen {
  ChainStage stage;
  std::string text;
  std::size_t occurrence;
  bool operator==(const Seen&) const = default;
};

// Copies the text into strings of its own, since an entry's view points into the snapshot and a
// later capture overwrites those bytes.
std::vector<Seen> seen(const ChainSnapshot& snapshot) {
  std::vector<Seen> out;
  for (const auto& e : snapshot.entries())
    out.push_back({e.stage, std::string(e.text), e.occurrence});
  return out;
}

TEST(ChainSnapshot, KeepsStageEntriesInOrderAndSkipsTheRest) {
  AudioDspSettings settings;
  // Matching is exact: "aec" and "plugin:x" name no stage because of their case, while "Plugin:"
  // counts as a plugin even with nothing after the colon. AGC stays in twice, both with occurrence
  // 0, as only plugin entries are numbered.
  settings.processing_chain = {
      "Compressor", "AGC", "aec", "plugin:x", "Plugin:", "VAD", "Plugins", "Plugin:b", "AGC"};
  ChainSnapshot snapshot;
  snapshot.capture(settings);
  const std::vector<Seen> want = {
      {ChainStage::Agc, "", 0},     {ChainStage::Plugin, "Plugin:", 0},  {ChainStage::Vad, "", 0},
      {ChainStage::Plugins, "", 0}, {ChainStage::Plugin, "Plugin:b", 0}, {ChainStage::Agc, "", 0}};
  EXPECT_EQ(seen(snapshot), want);
  EXPECT_EQ(snapshot.dropped(), 0u);
}

TEST(ChainSnapshot, CountsEarlierEqualPluginEntries) {
  AudioDspSettings settings;
  // "Plugin:ab" shares a prefix with the others but must not count as equal to them.
  settings.processing_chain = {"Plugin:a", "Plugins", "Plugin:a", "Plugin:ab", "Plugin:a"};
  ChainSnapshot snapshot;
  snapshot.capture(settings);
  const std::vector<Seen> want = {{ChainStage::Plugin, "Plugin:a", 0},
                                  {ChainStage::Plugins, "", 0},
                                  {ChainStage::Plugin, "Plugin:a", 1},
                                  {ChainStage::Plugin, "Plugin:ab", 0},
                                  {ChainStage::Plugin, "Plugin:a", 2}};
  EXPECT_EQ(seen(snapshot), want);
}

TEST(ChainSnapshot, CopiesTheStageValues) {
  AudioDspSettings settings;
  settings.gain_db = 6.0f;
  settings.ns_type = "rnnoise";
  settings.vad_threshold_dbfs = -30.0f;
  settings.equalizer.enabled = true;
  settings.equalizer.pre_amp = -3.0f;
  settings.equalizer.gains = {1, 2, 3, 4, 5};
  ChainSnapshot snapshot;
  snapshot.capture(settings);
  EXPECT_EQ(snapshot.gain_db, 6.0f);
  EXPECT_FALSE(snapshot.ns_engine.has_value());
  EXPECT_EQ(snapshot.vad_threshold_dbfs, -30.0f);
  EXPECT_TRUE(snapshot.eq_enabled);
  EXPECT_EQ(snapshot.eq_pre_amp_db, -3.0f);
  const std::array<float, 10> gains = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0};
  EXPECT_EQ(snapshot.eq_gains_db, gains);

  settings.ns_type = "Speexdsp";
  // Two gains more than there are bands: the copy loop is bounded by the snapshot's array, so the
  // last two are not read.
  settings.equalizer.gains.assign(12, 7.0f);
  snapshot.capture(settings);
  EXPECT_EQ(snapshot.ns_engine, NsEngine::Speexdsp);
  EXPECT_EQ(snapshot.eq_gains_db, (std::array<float, 10>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
}

TEST(ChainSnapshot, DropsWhatDoesNotFitAndCountsIt) {
  AudioDspSettings settings;
  // 133 entries against room for 128 leave 5 dropped. "Junk" comes when the snapshot is already
  // full, yet adds nothing, because the stage check precedes the limit check.
  settings.processing_chain.assign(ChainSnapshot::kMaxEntries + 5, "AGC");
  settings.processing_chain.push_back("Junk");  // skipped, not dropped
  ChainSnapshot snapshot;
  snapshot.capture(settings);
  EXPECT_EQ(snapshot.entries().size(), ChainSnapshot::kMaxEntries);
  EXPECT_EQ(snapshot.dropped(), 5u);

  // Each plugin entry takes 4096 + 7 = 4103 bytes. The first leaves 4089 of 8192, too few for the
  // second, while AGC needs no text and still gets in.
  std::string long_id(ChainSnapshot::kMaxPluginText / 2, 'x');
  settings.processing_chain = {"Plugin:" + long_id, "Plugin:" + long_id, "AGC"};
  snapshot.capture(settings);
  ASSERT_EQ(snapshot.entries().size(), 2u);
  EXPECT_EQ(snapshot.entries()[0].text, "Plugin:" + long_id);
  EXPECT_EQ(snapshot.entries()[1].stage, ChainStage::Agc);
  EXPECT_EQ(snapshot.dropped(), 1u);
}

TEST(ChainSnapshot, CapturesTheLiveRecordWithoutAllocating) {
  SharedDspSettings shared;
  shared.value.processing_chain = {"AEC", "Plugin:dev.sonvex.example.a-rather-long-node-id",
                                   "Plugins", "Plugin:dev.sonvex.example.a-rather-long-node-id"};
  shared.value.ns_type = "Speexdsp";
  ChainSnapshot snapshot;
  testing::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) snapshot.capture(shared);
  EXPECT_EQ(counter.count(), 0u);
  // Still 1 after 100 captures, as each one starts the numbering again.
  EXPECT_EQ(snapshot.entries()[3].occurrence, 1u);
}

}  // namespace
}  // namespace sonvex_audio::dsp
