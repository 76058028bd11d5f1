/*
 * Turns queued browser frames into audio pipeline items in a single coroutine. It keeps the newest
 * client id and a packet counter as its only state, sends a marker whenever that id rises, then
 * wraps the frame as a packet. Both sends wait for room, so a slow audio side also slows the
 * reading of frames.
 */
#include "sonvex-core/server/browser_adapter.hpp"

#include <utility>

#include "sonvex-core/session/reservation.hpp"

namespace sonvex_core::server {

sonvex_protocol::AudioPacketMessageOrdered web_frame_packet(WebAudioFrame frame,
                                                            std::uint32_t sequence) {
  sonvex_protocol::AudioPacketMessageOrdered packet;
  packet.sequence_number = static_cast<std::int32_t>(sequence);
  packet.audio_packet = sonvex_protocol::AudioPacketMessage{
      std::move(frame.pcm), static_cast<std::int32_t>(frame.sample_rate),
      static_cast<std::int32_t>(frame.channel_count), frame.audio_format, 0};
  packet.timestamp = 0;
  packet.fec_sequence_number = -1;
  packet.session_id = 0;
  return packet;
}

boost::asio::awaitable<void> web_audio_adapter(runtime::Receiver<WebAudioFrame> frames,
                                               session::AudioSender audio) {
  // Ids have to start at 1: a frame with id 0 would equal this starting value and get no marker.
  std::uint64_t current_client = 0;
  std::uint32_t sequence = 0;
  while (auto frame = co_await frames.receive()) {
    if (frame->client_id < current_client) continue;
    if (frame->client_id > current_client) {
      current_client = frame->client_id;
      sequence = 0;
      // Temporaries stay out of co_await expressions (g++ 12 may destroy them twice).
      session::AudioPipelineInput announce =
          session::NewStreamMarker{session::Admission::Active, 0, current_client};
      auto sent = co_await audio.send(std::move(announce));
      if (!sent) co_return;
    }
    // The frame is moved from here, so the generation below comes from current_client, which
    // equals its client id by now.
    auto packet = web_frame_packet(std::move(*frame), sequence++);
    if (!session::is_valid_audio_packet(packet)) continue;
    session::AudioPipelineInput item = session::AudioPacketInput{std::move(packet), current_client};
    auto sent = co_await audio.send(std::move(item));
    if (!sent) co_return;
  }
}

}  // namespace sonvex_core::server
