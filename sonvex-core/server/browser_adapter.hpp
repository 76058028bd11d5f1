#pragma once
// Web mode's bridge from the browser sessions to the audio thread: every WebSocket
// frame becomes a packet of a synthetic stream (48 kHz mono 16-bit PCM), and every new
// browser client is announced with a new-stream marker whose generation is its client
// id, so the audio thread treats a browser like a phone that named its session.
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "sonvex-core/runtime/channel.hpp"

#include "sonvex-core/session/web_audio_frame.hpp"
#include "sonvex-core/voice/audio_pipeline.hpp"

namespace sonvex_core::server {

using session::kWebFrameQueueCapacity;
using session::WebAudioFrame;

// The packet built for one frame of the current client.
[[nodiscard]] sonvex_protocol::AudioPacketMessageOrdered web_frame_packet(WebAudioFrame frame,
                                                                          std::uint32_t sequence);

// Runs until the frames queue closes (every session gone) or the audio channel
// closes. Frames of a client older than the current one are dropped; a newer client
// gets a marker (waiting for room) and its sequence starts at 0; a frame that fails
// the packet check uses up its sequence number.
[[nodiscard]] boost::asio::awaitable<void> web_audio_adapter(
    runtime::Receiver<WebAudioFrame> frames, session::AudioSender audio);

}  // namespace sonvex_core::server
