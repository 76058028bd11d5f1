#pragma once
// Plays a plugin's WAV file into the virtual microphone: the RIFF/WAVE container
// parsed here, every frame averaged to one mono float sample and queued at volume
// 1.0 on the output thread, which mixes it into what it plays. The file's rate is
// not converted: its samples play one per output frame.
//
// Thread: the calling plugin's (the audio thread included); the file is read and
// decoded there and only the finished samples cross to the output thread.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "sonvex-core/voice/output.hpp"
#include "sonvex-plugin/plugin_error.hpp"

namespace sonvex_core::plugins::sound_player {

using sonvex_plugin::PluginError;

// The mono samples of a WAV file's bytes. Runtime errors: "wav parse: not a RIFF/WAVE
// file", "wav parse: missing fmt or data chunk", "wav parse: unsupported
// bits_per_sample {}" (8, 16 and 32-bit float are read), "empty wav data".
[[nodiscard]] std::expected<std::vector<float>, PluginError> decode_wav(
    std::span<const std::uint8_t> file);

// Reads the file (a regular file only: "wav parse: not a regular file", else "wav
// parse: {system text}"), decodes it and queues it; returns once queued. A failure
// queues nothing.
[[nodiscard]] std::expected<void, PluginError> play_wav(voice::OutputHandle& output,
                                                        std::string_view path);

}  // namespace sonvex_core::plugins::sound_player
