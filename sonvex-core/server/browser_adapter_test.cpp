/*
 * Runs the adapter as a spawned task between two real channels and checks the markers, packets and
 * ending it produces. The fixture keeps the outer ends: tests push frames in with send() and
 * collect the results with drain(), which closes the frame queue first, so no frame can follow it.
 */
#include "sonvex-core/server/browser_adapter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "sonvex-core/runtime/runtime_testing.hpp"

namespace sonvex_core::server {
namespace {

using namespace std::chrono_literals;

WebAudioFrame frame(std::uint64_t client, std::size_t samples) {
  WebAudioFrame f;
  f.client_id = client;
  // Two bytes per sample: 480 samples make 960 bytes. Rate, channel count and format keep the
  // defaults of WebAudioFrame, which the 48 kHz test reads back from the packet.
  f.pcm.assign(samples * 2, 0x11);
  return f;
}

class WebAudioAdapter : public runtime::testing::RuntimeTest {
 protected:
  WebAudioAdapter() {
    auto [frames_tx, frames_rx] = runtime::Channel<WebAudioFrame>::make(kWebFrameQueueCapacity);
    auto [audio_tx, audio_rx] =
        runtime::Channel<session::AudioPipelineInput>::make(session::kAudioChannelCapacity);
    frames_ = std::move(frames_tx);
    audio_ = std::move(audio_rx);
    // The adapter owns the inner ends, so the audio channel closes for the fixture when the task
    // finishes.
    task_ = rt_.spawn(web_audio_adapter(std::move(frames_rx), std::move(audio_tx)));
  }

  // Does not wait for room: a full queue fails the test. The ASSERT_ leaves only this helper, not
  // the calling test.
  void send(WebAudioFrame f) { ASSERT_TRUE(frames_.try_send(std::move(f)).ok()); }

  // What reached the audio channel once every frame was handled.
  std::vector<session::AudioPipelineInput> drain() {
    // Dropping the only sender lets the adapter work through what is queued and then end, which
    // reaches the loop below as Closed.
    frames_ = {};
    std::vector<session::AudioPipelineInput> got;
    for (;;) {
      // The 5 s count for each item anew; a stalled adapter gives an error other than Closed and
      // fails the check.
      auto item = audio_.receive_for(5s);
      if (!item) {
        EXPECT_EQ(item.error(), runtime::RecvError::Closed);
        return got;
      }
      got.push_back(std::move(*item));
    }
  }

  runtime::Sender<WebAudioFrame> frames_;
  runtime::Receiver<session::AudioPipelineInput> audio_;
  runtime::Task<void> task_;
};

const session::NewStreamMarker* as_marker(const session::AudioPipelineInput& in) {
  return std::get_if<session::NewStreamMarker>(&in);
}
const session::AudioPacketInput* as_packet(const session::AudioPipelineInput& in) {
  return std::get_if<session::AudioPacketInput>(&in);
}

TEST_F(WebAudioAdapter, AnnouncesEachNewBrowserAndNumbersItsPacketsFromZero) {
  send(frame(1, 480));
  send(frame(1, 480));
  send(frame(2, 480));
  send(frame(1, 480));  // late: its browser has been replaced
  send(frame(2, 480));
  auto got = drain();
  // Five frames less the late one make 4 packets, and the two clients add a marker each.
  ASSERT_EQ(got.size(), 6u);

  struct Want {
    bool marker;
    std::uint64_t generation;
    // Compared for packets only; the marker rows just carry a 0.
    std::int32_t sequence;
  };
  const Want want[] = {{true, 1, 0}, {false, 1, 0}, {false, 1, 1},
                       {true, 2, 0}, {false, 2, 0}, {false, 2, 1}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    if (want[i].marker) {
      auto* m = as_marker(got[i]);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->admission, session::Admission::Active);
      EXPECT_EQ(m->session_id, 0u);
      EXPECT_EQ(m->generation, want[i].generation);
    } else {
      auto* p = as_packet(got[i]);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->generation, want[i].generation);
      EXPECT_EQ(p->packet.sequence_number, want[i].sequence);
    }
  }
}

TEST_F(WebAudioAdapter, BuildsA48kMonoPcmPacket) {
  send(frame(1, 16384));  // the largest frame a session forwards: 32,768 bytes of PCM
  auto got = drain();
  // The client's marker comes first, so the packet is at index 1.
  ASSERT_EQ(got.size(), 2u);
  auto* p = as_packet(got[1]);
  ASSERT_NE(p, nullptr);
  const auto& packet = p->packet;
  ASSERT_TRUE(packet.audio_packet);
  EXPECT_EQ(packet.audio_packet->buffer.size(), 32768u);
  EXPECT_EQ(packet.audio_packet->sample_rate, 48000);
  EXPECT_EQ(packet.audio_packet->channel_count, 1);
  EXPECT_EQ(packet.audio_packet->audio_format, 2);
  EXPECT_EQ(packet.audio_packet->codec, 0);
  EXPECT_EQ(packet.timestamp, 0);
  EXPECT_TRUE(packet.fec_buffer.empty());
  EXPECT_EQ(packet.fec_sequence_number, -1);
  EXPECT_EQ(packet.session_id, 0u);
  EXPECT_TRUE(packet.fec_packet_lengths.empty());
}

TEST_F(WebAudioAdapter, AnEmptyFrameIsDroppedButUsesUpItsSequenceNumber) {
  send(frame(1, 480));
  send(frame(1, 0));
  send(frame(1, 480));
  auto got = drain();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_NE(as_packet(got[2]), nullptr);
  // The items are the marker, packet 0 and packet 2; the empty frame took number 1.
  EXPECT_EQ(as_packet(got[2])->packet.sequence_number, 2);
}

TEST_F(WebAudioAdapter, EndsWhenTheAudioThreadHasGone) {
  audio_ = {};  // the receiver is dropped: the channel closes for senders
  // This first frame calls for a marker, whose send fails, so the adapter returns before it builds
  // a packet. The frame queue is still open, so the closed audio channel alone ends the task.
  send(frame(1, 480));
  EXPECT_TRUE(task_.handle().wait_blocking_for(5s));
  EXPECT_TRUE(task_.wait_blocking());
}

}  // namespace
}  // namespace sonvex_core::server
