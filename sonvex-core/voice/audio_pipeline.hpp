#pragma once
// The audio thread of a server session, "sonvex-audio": it takes what the transports
// admitted from the audio channel, orders it in the jitter buffer, decodes Opus or
// PCM, converts to 48 kHz, runs the processing chain (browser audio is only
// measured), hands each block to the output thread and publishes levels, spectra and
// the echo-cancellation status as latest values in AudioEvents. It never calls a
// front end: the events thread passes those values on to the event sink.
//
//   auto [tx, rx] = runtime::Channel<AudioPipelineInput>::make(kAudioChannelCapacity);
//   auto audio = spawn_audio_thread(std::move(context));          // context.receiver = rx
//   if (!audio) ...;                                               // no thread: the reason
//   auto ready = co_await with_timeout(10s, audio->ready.wait());  // "Audio output"
//   ... transports send markers and packets through clones of tx ...
//   // the thread ends once every sender is gone; join audio.thread with a deadline
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sonvex-audio/dsp/shared_settings.hpp"
#include "sonvex-audio/engine/device.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/runtime/oneshot.hpp"
#include "sonvex-core/runtime/thread_exit.hpp"
#include "sonvex-core/session/audio_input.hpp"
#include "sonvex-core/session/live_audio_state.hpp"
#include "sonvex-core/session/reservation.hpp"
#include "sonvex-core/voice/audio_events.hpp"
#include "sonvex-core/voice/jitter_buffer.hpp"
#include "sonvex-core/voice/output.hpp"
#include "sonvex-plugin/dsp/dsp_registry.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::voice {

// Success, or the error text the start reports after "Failed to start audio output: ".
using AudioReady = std::expected<void, std::string>;

// Everything a session's audio thread works with; moved into the thread.
struct AudioThreadContext {
  std::optional<std::string> output_device;  // absent: the system default
  std::uint64_t buffer_ms = 300;             // output buffer, already limited to 100..1200
  session::AudioReceiver receiver;
  std::shared_ptr<voice::OutputHandle> output_handle;
  std::shared_ptr<sonvex_audio::dsp::SharedDspSettings> dsp_settings;
  sonvex_plugin::dsp::DspRegistry plugins;  // source of the plugin-node processor
  // Where levels, bars and echo-cancellation status wait for the events thread.
  std::shared_ptr<AudioEvents> events = std::make_shared<AudioEvents>();
  std::shared_ptr<const session::AudioReservation> reservation;
  std::shared_ptr<const std::atomic<bool>> monitoring_flag;
  std::shared_ptr<const std::atomic<bool>> spectrum_flag;
  // Whether a front end shows the level now; null: always. Unwanted, neither level nor
  // bell goes out, so the events thread sleeps on.
  std::shared_ptr<const std::atomic<bool>> level_flag;
  std::shared_ptr<session::LiveAudioState> live;  // muted flag read; level fields written
  bool browser_mode = false;                      // web mode: measure only, no chain
  // The sound system the speaker capture uses; null means the real one.
  std::shared_ptr<sonvex_audio::engine::DeviceBackend> loopback_backend;
};

struct AudioThread {
  runtime::NamedThread thread;
  // Answered once, after the output device has been asked to open (success even when
  // it could not be opened: the thread then runs silent).
  runtime::OneshotReceiver<AudioReady> ready;
};

// Starts "sonvex-audio" running the pipeline on the context. A thread the system
// refuses to create (resource exhaustion) is an error with the system's reason, for
// the start to report as an audio start failure.
[[nodiscard]] std::expected<AudioThread, std::string> spawn_audio_thread(
    AudioThreadContext context);

}  // namespace sonvex_core::voice
