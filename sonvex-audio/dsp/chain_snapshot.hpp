#pragma once
// The part of the live settings one block uses, copied without allocating.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/dsp/shared_settings.hpp"

namespace sonvex_audio::dsp {

// One entry of the chain that names a stage; entries that name none are left out.
struct ChainEntry {
  ChainStage stage = ChainStage::Plugins;
  // The entry's text for ChainStage::Plugin; points into the owning snapshot.
  std::string_view text;
  // For ChainStage::Plugin: how many equal entries come before it; else 0.
  std::size_t occurrence = 0;
};

// Fixed storage for up to kMaxEntries stage entries and kMaxPluginText bytes of
// plugin entry text; entries beyond either limit are dropped from the block's
// chain and counted in dropped(), never grown into.
// Thread: one thread; capture() takes the live settings' read lock itself.
// Owns: its fixed arrays; never allocates.
class ChainSnapshot {
 public:
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr std::size_t kMaxPluginText = 8192;

  ChainSnapshot() = default;
  // The entries point into this object.
  ChainSnapshot(const ChainSnapshot&) = delete;
  ChainSnapshot& operator=(const ChainSnapshot&) = delete;

  // Copies under the read lock, held only for the copy. Waits for a writer's swap.
  void capture(const SharedDspSettings& shared) noexcept;
  // The same when the read lock is free at once; false, the last copy kept, while a
  // writer holds it (the change then arrives with a later block).
  // Real-time: no allocation, never waits.
  bool try_capture(const SharedDspSettings& shared) noexcept;
  // Copies a record the caller may read (owned, or under its lock).
  void capture(const AudioDspSettings& settings) noexcept;

  [[nodiscard]] std::span<const ChainEntry> entries() const noexcept {
    return {entries_.data(), count_};
  }
  // Stage entries of the last capture that did not fit.
  [[nodiscard]] std::size_t dropped() const noexcept { return dropped_; }

  float gain_db = 0.0f;
  bool ns_enabled = false;
  std::optional<NsEngine> ns_engine;  // none when nsType names no engine
  float ns_intensity_percent = 50.0f;
  bool dereverb_enabled = false;
  float dereverb_level_percent = 50.0f;
  bool agc_enabled = false;
  float agc_target = 16000.0f;
  float agc_attack = 50.0f;
  float agc_decay = 50.0f;
  bool vad_enabled = false;
  float vad_threshold_dbfs = -40.0f;
  bool aec_enabled = false;
  bool eq_enabled = false;
  float eq_pre_amp_db = 0.0f;
  std::array<float, EqualizerConfig::kBandCount> eq_gains_db{};  // missing bands are 0 dB

 private:
  void copy(const AudioDspSettings& settings) noexcept;
  void count_occurrences() noexcept;

  std::array<ChainEntry, kMaxEntries> entries_{};
  std::size_t count_ = 0;
  std::array<char, kMaxPluginText> text_{};
  std::size_t text_used_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace sonvex_audio::dsp
