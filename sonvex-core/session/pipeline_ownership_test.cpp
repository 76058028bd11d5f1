/*
 * Drives one PipelineOwnership through hand-overs, packets, releases and disconnects, and checks
 * after each step who may feed the audio pipeline. The fixture runs a hand-over to its end and
 * returns the generation, while the marker it queued waits in the channel for the test to read.
 * The tests then check that the active-client slot, the reservation, and the replaced connection's
 * token and socket change together. A connection is known by its id, so a release for a replaced
 * id leaves the newer one untouched.
 */
#include "sonvex-core/session/pipeline_ownership.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <variant>

#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/session/pipeline_ownership_testing.hpp"

namespace sonvex_core::session {
namespace {

using namespace std::chrono_literals;
using sonvex_protocol::AudioPacketMessage;

// Both connections in a test share this address, so packets are told apart by session id and not
// by sender.
const PeerAddress kPhone = PeerAddress::v4({127, 0, 0, 1});

// The default sequence 10 is above 4, the last number that can claim a reservation, so such a
// packet gets in only when the stream is already Active.
Packet packet_of(std::uint64_t session_id, std::int32_t sequence = 10) {
  Packet packet;
  packet.session_id = session_id;
  packet.sequence_number = sequence;
  packet.audio_packet = AudioPacketMessage{sonvex_protocol::Bytes(100, 0x08), 48000, 1, 0, 1};
  return packet;
}

// A connected socket pair: the handle shuts one end down, the other end sees it.
class SocketPair {
 public:
  SocketPair() {
    // With -1 in both places the destructor closes nothing, and recv on -1 fails, so
    // was_shut_down() reports false.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_.data()) != 0) fds_ = {-1, -1};
  }
  ~SocketPair() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // The destructor still closes this descriptor, so the pair must outlive any use of the handle.
  // The tests that use it cut the connection off before the pair goes out of scope.
  SocketHandle handle() const { return SocketHandle(fds_[0]); }
  // The handle's end was shut down: the other end reads end of stream at once.
  bool was_shut_down() const {
    char byte = 0;
    // MSG_DONTWAIT makes an open, silent socket return -1 at once instead of blocking, so 0 can
    // only mean end of stream.
    return ::recv(fds_[1], &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  std::array<int, 2> fds_{};
};

class PipelineOwnershipTest : public runtime::testing::RuntimeTest {
 protected:
  std::uint64_t hand_over(std::optional<std::uint64_t> expected_stream, std::uint64_t id,
                          runtime::CancellationToken token, SocketHandle socket = {}) {
    return run(testing::hand_over_to(ownership_, audio_.first, kPhone, expected_stream, id,
                                     std::move(token), std::move(socket)));
  }
  NewStreamMarker next_marker() {
    // The zero timeout means the marker must already be in the channel when hand_over() returns.
    auto got = audio_.second.receive_for(0ms);
    EXPECT_TRUE(got && std::holds_alternative<NewStreamMarker>(*got)) << "no marker queued";
    // A default marker stands in after a failure, so the test reports its own mismatches instead
    // of throwing from std::get.
    return got && std::holds_alternative<NewStreamMarker>(*got) ? std::get<NewStreamMarker>(*got)
                                                                : NewStreamMarker{};
  }
  bool holds_slot() {
    return ownership_->active_client()->with_lock([](auto& c) { return c.has_value(); });
  }

  std::shared_ptr<PipelineOwnership> ownership_ = std::make_shared<PipelineOwnership>();
  std::pair<AudioSender, AudioReceiver> audio_ =
      runtime::Channel<AudioPipelineInput>::make(kAudioChannelCapacity);
};

TEST_F(PipelineOwnershipTest, TheNewestPhoneTakesThePipelineAndCutsTheOldOneOff) {
  SocketPair first_socket;
  runtime::CancellationToken first, second;
  // Naming stream 7 makes the reservation Active at once, so the packet with sequence 10 below is
  // admitted without a claim.
  EXPECT_EQ(hand_over(7, 1, first, first_socket.handle()), 1u);
  const auto marker = next_marker();
  EXPECT_EQ(marker.admission, Admission::Active);
  EXPECT_EQ(marker.session_id, 7u);
  EXPECT_EQ(marker.generation, 1u);
  EXPECT_EQ(ownership_->accept_packet(kPhone, packet_of(7)), 1u);
  EXPECT_EQ(ownership_->accept_packet(kPhone, packet_of(8)), std::nullopt);
  EXPECT_TRUE(ownership_->is_active(first, 1));

  // No stream is named this time, so the reservation is only Reserved. The generation goes from 1
  // to 2 because nothing was released in between.
  EXPECT_EQ(hand_over(std::nullopt, 2, second), 2u);
  const auto next = next_marker();
  EXPECT_EQ(next.admission, Admission::Reserved);
  EXPECT_EQ(next.generation, 2u);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_TRUE(first_socket.was_shut_down());
  EXPECT_FALSE(ownership_->is_active(first, 1));
  EXPECT_TRUE(ownership_->is_active(second, 2));
  // Reserved: the first claiming packet from the phone's address takes the stream.
  EXPECT_EQ(ownership_->accept_packet(kPhone, packet_of(9, 0)), 2u);
}

TEST_F(PipelineOwnershipTest, AConnectionsEndFreesOnlyItsOwnPipeline) {
  runtime::CancellationToken older, newer;
  hand_over(1, 1, older);
  hand_over(2, 2, newer);
  // Connection 1 lost the slot when connection 2 took over, so its late end must not free the
  // pipeline under the newer phone.
  EXPECT_FALSE(ownership_->release(1));  // replaced: the newer phone keeps everything
  EXPECT_FALSE(ownership_->reservation()->is_free());
  EXPECT_TRUE(ownership_->is_active(newer, 2));
  EXPECT_TRUE(ownership_->release(2));
  EXPECT_TRUE(ownership_->reservation()->is_free());
  EXPECT_FALSE(holds_slot());
  EXPECT_FALSE(newer.is_cancelled());  // its own end, not a cut
}

TEST_F(PipelineOwnershipTest, ADisconnectCutsThePhoneOffAndFreesEvenWithoutOne) {
  SocketPair socket;
  runtime::CancellationToken token;
  hand_over(3, 1, token, socket.handle());
  ownership_->disconnect();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(socket.was_shut_down());
  EXPECT_FALSE(holds_slot());
  EXPECT_TRUE(ownership_->reservation()->is_free());
  EXPECT_FALSE(ownership_->release(1));  // the cut-off connection's end announces nothing

  // The slot is already empty here, and a second disconnect must leave the reservation free.
  ownership_->disconnect();
  EXPECT_TRUE(ownership_->reservation()->is_free());
}

TEST_F(PipelineOwnershipTest, RunsWorkOnlyForTheActiveConnection) {
  runtime::CancellationToken token, cancelled;
  cancelled.cancel();
  hand_over(3, 5, token);
  int ran = 0;
  // Both the id and the token must fit: id 6 fails with a live token, and a cancelled token fails
  // with the right id 5. The counter shows that refused work was not run.
  EXPECT_TRUE(ownership_->if_active(token, 5, [&] { ++ran; }));
  EXPECT_FALSE(ownership_->if_active(token, 6, [&] { ++ran; }));
  EXPECT_FALSE(ownership_->if_active(cancelled, 5, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

// The slot's std::mutex would deadlock here; the rank check stops it at once instead.
TEST_F(PipelineOwnershipTest, WorkThatReentersTheSlotAborts) {
  // Without the rank check the statement below would hang instead of dying, so the test cannot run
  // in such a build.
  if (!runtime::kLockRanksChecked) GTEST_SKIP() << "lock ranks are compiled out";
  // The threadsafe style runs the dying statement in a freshly started test process, which matters
  // when the parent process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtime::CancellationToken token;
  hand_over(3, 5, token);
  EXPECT_DEATH(
      (void)ownership_->if_active(token, 5, [&] { (void)ownership_->is_active(token, 5); }),
      "lock order violated: taking ActiveClient while holding ActiveClient");
}

}  // namespace
}  // namespace sonvex_core::session
