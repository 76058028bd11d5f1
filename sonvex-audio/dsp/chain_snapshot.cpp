/*
 * Flattens the settings record into fixed arrays, so that a block can work from one consistent
 * copy without holding the lock. A capture makes two passes: copy() reads the source and keeps the
 * chain entries that name a stage, then count_occurrences() numbers repeated plugin entries from
 * the snapshot's own data. The second pass relies on the first having reset the counts and stored
 * the text.
 */
#include "sonvex-audio/dsp/chain_snapshot.hpp"

#include <algorithm>
#include <mutex>

namespace sonvex_audio::dsp {

void ChainSnapshot::capture(const SharedDspSettings& shared) noexcept {
  {
    std::shared_lock lock(shared.mutex);
    copy(shared.value);
  }
  // Runs once the lock's scope has closed, so a writer does not wait for the pairwise comparison.
  count_occurrences();
}

bool ChainSnapshot::try_capture(const SharedDspSettings& shared) noexcept {
  {
    std::shared_lock lock(shared.mutex, std::try_to_lock);
    if (!lock) return false;
    copy(shared.value);
  }
  count_occurrences();
  return true;
}

void ChainSnapshot::capture(const AudioDspSettings& settings) noexcept {
  copy(settings);
  count_occurrences();
}

void ChainSnapshot::copy(const AudioDspSettings& settings) noexcept {
  gain_db = settings.gain_db;
  ns_enabled = settings.ns_enabled;
  ns_engine = dsp::ns_engine(settings.ns_type);
  ns_intensity_percent = settings.ns_intensity_percent;
  dereverb_enabled = settings.dereverb_enabled;
  dereverb_level_percent = settings.dereverb_level_percent;
  agc_enabled = settings.agc_enabled;
  agc_target = settings.agc_target;
  agc_attack = settings.agc_attack;
  agc_decay = settings.agc_decay;
  vad_enabled = settings.vad_enabled;
  vad_threshold_dbfs = settings.vad_threshold_dbfs;
  aec_enabled = settings.aec_enabled;
  eq_enabled = settings.equalizer.enabled;
  eq_pre_amp_db = settings.equalizer.pre_amp;
  for (std::size_t i = 0; i < eq_gains_db.size(); ++i) {
    eq_gains_db[i] = settings.equalizer.band_gain(i);
  }

  count_ = 0;
  text_used_ = 0;
  dropped_ = 0;
  for (const std::string& entry : settings.processing_chain) {
    std::optional<ChainStage> stage = chain_stage(entry);
    if (!stage) continue;
    // Goes on rather than stopping, so that later stage entries are still counted as dropped.
    if (count_ == kMaxEntries) {
      ++dropped_;
      continue;
    }
    ChainEntry& out = entries_[count_];
    out.stage = *stage;
    out.text = {};
    out.occurrence = 0;
    if (*stage == ChainStage::Plugin) {
      // text_used_ never exceeds the buffer, so the subtraction cannot wrap. A plugin dropped here
      // leaves count_ alone: the next entry reuses the slot.
      if (entry.size() > text_.size() - text_used_) {
        ++dropped_;
        continue;
      }
      char* at = text_.data() + text_used_;
      std::copy(entry.begin(), entry.end(), at);
      text_used_ += entry.size();
      out.text = std::string_view(at, entry.size());
    }
    ++count_;
  }
}

void ChainSnapshot::count_occurrences() noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    ChainEntry& entry = entries_[i];
    if (entry.stage != ChainStage::Plugin) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (entries_[j].stage == ChainStage::Plugin && entries_[j].text == entry.text) {
        ++entry.occurrence;
      }
    }
  }
}

}  // namespace sonvex_audio::dsp
