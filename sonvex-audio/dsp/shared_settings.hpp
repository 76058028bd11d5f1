#pragma once
// The live processing settings shared between the server, the plugin host and
// the processing chain of the audio thread.
#include <shared_mutex>

#include "sonvex-audio/dsp/settings.hpp"

namespace sonvex_audio::dsp {

// One live AudioDspSettings behind a reader-writer lock.
// Thread: any. The chain takes the read lock once per emitted block, only to copy
// the values it needs; writers hold the write lock only to swap a prepared record
// in, never across disk or other slow work, so the audio thread waits at most for
// a swap.
struct SharedDspSettings {
  mutable std::shared_mutex mutex;
  AudioDspSettings value;  // guarded by mutex
};

}  // namespace sonvex_audio::dsp
