#pragma once
// What the writers of the live processing settings share. update_mutex() orders whole
// updates (check, save, replace) and the reload at a start, so the file and the live
// record change in one order; it is held across the disk write and never taken with
// the settings' own lock held.
#include <mutex>

#include "sonvex-audio/dsp/shared_settings.hpp"

namespace sonvex_core::settings::detail {

[[nodiscard]] std::mutex& update_mutex();

// Swaps the record in under the write lock; the old one is freed after the lock.
void replace_live(sonvex_audio::dsp::SharedDspSettings& live,
                  sonvex_audio::dsp::AudioDspSettings settings);

}  // namespace sonvex_core::settings::detail
