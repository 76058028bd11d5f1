#include "sonvex-core/transport/udp.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cmath>

#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/session/pipeline_ownership_testing.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::transport::udp {
namespace {

using namespace std::chrono_literals;
using sonvex_protocol::MessageWrapper;
using testing::audio_frame;
using testing::LoopbackDatagrams;

constexpr std::uint64_t kSession = 5;

// A receiver on 127.0.0.1 whose reservation belongs to session 5 from 127.0.0.1; the
// test holds the audio channel (capacity 4, so "full" is quick to reach).
class UdpServerTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    auto channel = runtime::Channel<session::AudioPipelineInput>::make(4);
    audio_rx_ = std::move(channel.second);
    port_ = std::uint16_t(testing::free_port_pair() + 1);
    generation_ = run(session::testing::hand_over_to(
        ownership_, channel.first,
        session::PeerAddress::from(boost::asio::ip::make_address("127.0.0.1")), kSession, 1));
    auto marker = audio_rx_.receive_for(2s);
    ASSERT_TRUE(marker && std::holds_alternative<session::NewStreamMarker>(*marker));
    auto ready = runtime::Oneshot<std::expected<void, std::string>>::make();
    server_ =
        rt_.spawn(run_server(ServerContext{std::move(channel.first), live_, ownership_, session_},
                             "127.0.0.1", port_, std::move(ready.first)));
    auto answer = ready.second.wait_for(5s);
    ASSERT_TRUE(answer && *answer);
  }
  void TearDown() override {
    session_.cancel();
    EXPECT_TRUE(server_.handle().wait_blocking_for(5s));
  }

  // The sequence number of the next queued packet, or none within the limit.
  std::optional<std::int32_t> next_sequence(std::chrono::milliseconds limit = 2s) {
    auto got = audio_rx_.receive_for(limit);
    if (!got) return std::nullopt;
    auto& packet = std::get<session::AudioPacketInput>(*got);
    EXPECT_EQ(packet.generation, generation_);
    return packet.packet.sequence_number;
  }

  sonvex_log::ScopedCapture capture_;
  std::shared_ptr<session::LiveAudioState> live_ = std::make_shared<session::LiveAudioState>();
  std::shared_ptr<session::PipelineOwnership> ownership_ =
      std::make_shared<session::PipelineOwnership>();
  runtime::CancellationToken session_;
  session::AudioReceiver audio_rx_;
  std::uint16_t port_ = 0;
  std::uint64_t generation_ = 0;
  runtime::Task<std::expected<void, net_bind::BindError>> server_;
};

TEST_F(UdpServerTest, QueuesOnlyTheReservedPhonesStream) {
  LoopbackDatagrams phone(port_);
  LoopbackDatagrams stranger(port_, "127.0.0.2");
  ASSERT_TRUE(stranger.send_audio(audio_frame(1, kSession)));   // another address
  ASSERT_TRUE(phone.send_audio(audio_frame(2, kSession + 1)));  // another session
  MessageWrapper only_mute;
  only_mute.mute.emplace().is_muted = true;
  ASSERT_TRUE(phone.send_audio(only_mute));
  const std::uint8_t garbage[] = {'S', 'o', 'n', 'U', 0, 0, 0, 9, 1, 2, 3};
  ASSERT_TRUE(phone.send(garbage));
  ASSERT_TRUE(phone.send(std::vector<std::uint8_t>(7, 0xFF)));
  ASSERT_TRUE(phone.send_audio(audio_frame(3, kSession)));

  EXPECT_EQ(next_sequence(), 3);
  EXPECT_FALSE(next_sequence(100ms));
  EXPECT_GT(live_->last_udp_packet_ms.load(), 0u);
  EXPECT_EQ(live_->last_udp_packet_ms.load(), live_->last_audio_packet_ms.load());
  EXPECT_EQ(live_->sample_rate_hz.load(), 48000u);
  EXPECT_FALSE(capture_.matching("[Thread] sonvex-worker: ").empty());
}

TEST_F(UdpServerTest, DropsWhatFindsTheChannelFullAndGoesOn) {
  LoopbackDatagrams phone(port_);
  for (int seq = 0; seq < 4; ++seq) ASSERT_TRUE(phone.send_audio(audio_frame(seq, kSession)));
  ASSERT_TRUE(phone.send_audio(audio_frame(9, kSession)));   // finds the channel full
  ASSERT_TRUE(phone.send_audio(audio_frame(10, kSession)));  // a probe behind it
  // Datagrams are handled one after the other; the loss 5 of 11 shows that the probe
  // has been counted, so 9 has been offered (and dropped) before.
  ASSERT_TRUE(runtime::testing::poll_until(
      [&] { return std::abs(live_->packet_loss_percent.load() - 500.0 / 11) < 1e-9; }));
  std::vector<std::int32_t> got;
  while (auto seq = next_sequence(100ms)) got.push_back(*seq);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.begin() + 4),
            (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(std::count(got.begin(), got.end(), 9), 0);
  const auto drops = live_->drops->totals();
  EXPECT_GE(drops[session::DropReason::ChannelFull], 1u);
  EXPECT_EQ(drops.total(), drops[session::DropReason::ChannelFull]);

  ASSERT_TRUE(phone.send_audio(audio_frame(11, kSession)));
  EXPECT_EQ(next_sequence(), 11);
}

TEST_F(UdpServerTest, AStopEndsTheReceiver) {
  session_.cancel();
  ASSERT_TRUE(server_.handle().wait_blocking_for(3s));
  EXPECT_FALSE(capture_.matching("UDP Server cancelled").empty());
  EXPECT_FALSE(capture_.matching(fmt::format("UDP Audio Server listening on {}", port_)).empty());
}

TEST(UdpBind, AHostNameFailsTheReceiversStart) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
  sonvex_log::ScopedCapture capture;
  auto channel = runtime::Channel<session::AudioPipelineInput>::make(4);
  auto ready = runtime::Oneshot<std::expected<void, std::string>>::make();
  auto result = rt.block_on(run_server(ServerContext{std::move(channel.first),
                                                     std::make_shared<session::LiveAudioState>(),
                                                     std::make_shared<session::PipelineOwnership>(),
                                                     {}},
                                       "localhost", 9, std::move(ready.first)));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  auto answer = ready.second.try_get();
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), "invalid bind address 'localhost:9': invalid socket address syntax");
  EXPECT_FALSE(capture.matching("[Server] UDP server error: invalid bind address").empty());
}

}  // namespace
}  // namespace sonvex_core::transport::udp
