/*
 * Checks the packet shape rules, the byte count, peer address equality, admission to the pipeline,
 * and the receive statistics. Shape and admission run from tables: each row builds one packet, and
 * an admission row also names the state the reservation must be left in. One test races several
 * threads for a single reservation. The statistics tests feed packets with chosen arrival times
 * into one ReceiveStats, so every expected figure can be worked out by hand, and most of them
 * depend on the packets sent before.
 */
#include "sonvex-core/session/reservation.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace sonvex_core::session {
namespace {

using sonvex_protocol::AudioPacketMessage;

// The starting point for most cases: a valid mono packet of 100 bytes with codec 1, which the
// shape check treats as Opus. A shape case then spoils or stretches the part it is about.
Packet opus_packet(std::int32_t sequence = 0) {
  Packet packet;
  packet.sequence_number = sequence;
  packet.audio_packet = AudioPacketMessage{sonvex_protocol::Bytes(100, 0x08), 48000, 1, 0, 1};
  return packet;
}

// Codec 0 is not the Opus value, so the sample format and the whole-frame rule apply to these
// packets.
Packet pcm_packet(std::int32_t audio_format, std::int32_t channels, std::size_t bytes) {
  Packet packet;
  packet.audio_packet =
      AudioPacketMessage{sonvex_protocol::Bytes(bytes, 0), 48000, channels, audio_format, 0};
  return packet;
}

// With fec_bytes 0 the buffer stays empty, which is how a packet with lengths but no FEC data is
// made.
void with_fec(Packet& packet, std::size_t fec_bytes, std::vector<std::uint32_t> lengths) {
  packet.fec_buffer.assign(fec_bytes, 0xaa);
  packet.fec_packet_lengths = std::move(lengths);
}

// ---- Shape check ----

struct ShapeCase {
  const char* name;
  // Called inside the test body, so each case works on a packet of its own.
  std::function<Packet()> make;
  bool valid;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in its
// messages instead of raw bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// Limits are tested from both sides where it matters: 65536 payload bytes pass and 65537 fail,
// 1320 FEC bytes pass and 1321 fail, 12 lengths pass and 11 fail.
const std::vector<ShapeCase> kShapes = {
    {"OpusMono48kNoFec", [] { return opus_packet(); }, true},
    {"OpusStereoAtLimits",
     [] {
       auto p = opus_packet();
       // Channels, rate and payload all sit at their largest allowed values together.
       p.audio_packet->channel_count = 2;
       p.audio_packet->sample_rate = 192000;
       p.audio_packet->buffer.assign(65536, 1);
       return p;
     },
     true},
    {"OpusIgnoresAudioFormat",
     [] {
       auto p = opus_packet();
       // Format 5 is refused for PCM further down, but the format is not looked at for Opus.
       p.audio_packet->audio_format = 5;
       return p;
     },
     true},
    {"NoAudioPacket",
     [] {
       auto p = opus_packet();
       p.audio_packet.reset();
       return p;
     },
     false},
    {"ChannelsZero",
     [] {
       auto p = opus_packet();
       p.audio_packet->channel_count = 0;
       return p;
     },
     false},
    {"ChannelsThree",
     [] {
       auto p = opus_packet();
       p.audio_packet->channel_count = 3;
       return p;
     },
     false},
    {"SampleRate7999",
     [] {
       auto p = opus_packet();
       p.audio_packet->sample_rate = 7999;
       return p;
     },
     false},
    {"SampleRate192001",
     [] {
       auto p = opus_packet();
       p.audio_packet->sample_rate = 192001;
       return p;
     },
     false},
    {"EmptyBuffer",
     [] {
       auto p = opus_packet();
       p.audio_packet->buffer.clear();
       return p;
     },
     false},
    {"Buffer65537",
     [] {
       auto p = opus_packet();
       p.audio_packet->buffer.assign(65537, 1);
       return p;
     },
     false},
    {"FecBufferWithTwelveLengths",
     [] {
       auto p = opus_packet();
       with_fec(p, 1320, std::vector<std::uint32_t>(12, 1320));
       return p;
     },
     true},
    {"FecBufferWithoutLengths",
     [] {
       auto p = opus_packet();
       // The lengths are optional when there is FEC data: none at all or the full group.
       with_fec(p, 10, {});
       return p;
     },
     true},
    {"FecBuffer1321",
     [] {
       auto p = opus_packet();
       with_fec(p, 1321, {});
       return p;
     },
     false},
    {"ElevenFecLengths",
     [] {
       auto p = opus_packet();
       with_fec(p, 10, std::vector<std::uint32_t>(11, 10));
       return p;
     },
     false},
    {"FecLengthZero",
     [] {
       auto p = opus_packet();
       std::vector<std::uint32_t> lengths(12, 10);
       // The bad length sits at index 3 here, at 11 in the next case and at 0 in the PCM case, so
       // a check that skipped either end of the list would show.
       lengths[3] = 0;
       with_fec(p, 10, lengths);
       return p;
     },
     false},
    {"FecLength1321",
     [] {
       auto p = opus_packet();
       std::vector<std::uint32_t> lengths(12, 10);
       lengths[11] = 1321;
       with_fec(p, 10, lengths);
       return p;
     },
     false},
    {"LengthsWithoutFecBuffer",
     [] {
       auto p = opus_packet();
       with_fec(p, 0, std::vector<std::uint32_t>(12, 10));
       return p;
     },
     false},
    {"PcmStereo16Bit1024", [] { return pcm_packet(2, 2, 1024); }, true},
    {"PcmStereo16Bit1022", [] { return pcm_packet(2, 2, 1022); }, false},
    {"PcmMono8BitOdd", [] { return pcm_packet(3, 1, 7); }, true},
    {"PcmStereoFloat", [] { return pcm_packet(4, 2, 16); }, true},
    {"PcmStereo24Bit", [] { return pcm_packet(6, 2, 6); }, true},
    {"PcmStereo24BitPartialFrame", [] { return pcm_packet(6, 2, 9); }, false},
    {"PcmFormat5", [] { return pcm_packet(5, 1, 100); }, false},
    {"PcmFormat0", [] { return pcm_packet(0, 1, 100); }, false},
    {"PcmFecLengthsWholeFrames",
     [] {
       auto p = pcm_packet(2, 2, 1024);
       // Each length is larger than the 100-byte FEC buffer and still passes, because lengths are
       // checked for range and whole frames but not against the buffer's size.
       with_fec(p, 100, std::vector<std::uint32_t>(12, 1024));
       return p;
     },
     true},
    {"PcmFecLengthPartialFrame",
     [] {
       auto p = pcm_packet(2, 2, 1024);
       std::vector<std::uint32_t> lengths(12, 1024);
       // Stereo frames of format 2 take 4 bytes, and 1022 leaves a remainder of 2.
       lengths[0] = 1022;
       with_fec(p, 100, lengths);
       return p;
     },
     false},
};

class ShapeCheck : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeCheck, AcceptsOnlyWellFormedPackets) {
  EXPECT_EQ(is_valid_audio_packet(GetParam().make()), GetParam().valid);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, ShapeCheck, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketByteCount, AddsPayloadFecAndFourPerLength) {
  auto packet = opus_packet();
  EXPECT_EQ(packet_byte_count(packet), 100u);
  with_fec(packet, 30, std::vector<std::uint32_t>(12, 1));
  // The size of a length field is what counts, not its value: twelve lengths of 1 still add 48.
  EXPECT_EQ(packet_byte_count(packet), 100u + 30u + 48u);
  // A missing audio payload counts as 0 bytes, and the FEC parts are still added.
  packet.audio_packet.reset();
  EXPECT_EQ(packet_byte_count(packet), 30u + 48u);
}

// ---- Admission ----

const PeerAddress kPhone = PeerAddress::v4({192, 168, 1, 20});
const PeerAddress kOther = PeerAddress::v4({192, 168, 1, 21});
// The last four bytes are those of kPhone, but without the ff ff before them this is not the
// IPv4-mapped form. Neither form may equal the IPv4 address.
const PeerAddress kPhoneV6 = PeerAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 20});
const PeerAddress kPhoneMapped =
    PeerAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20});

TEST(PeerAddress, ComparesFamilyAndBytesOnly) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(PeerAddress::from(ip::make_address("192.168.1.20")), kPhone);
  EXPECT_EQ(PeerAddress::from(ip::make_address("::ffff:192.168.1.20")), kPhoneMapped);
  EXPECT_NE(kPhone, kPhoneMapped);
  EXPECT_NE(kPhone, kPhoneV6);
  // These differ in scope id alone. from() copies just the 16 address bytes, so the two come out
  // equal.
  EXPECT_EQ(PeerAddress::from(ip::make_address("fe80::1%1")),
            PeerAddress::from(ip::make_address("fe80::1%2")));
  EXPECT_EQ(kPhone.bytes().size(), 4u);
  EXPECT_EQ(kPhoneMapped.bytes().size(), 16u);
  EXPECT_EQ(kPhoneMapped.to_address(), ip::make_address("::ffff:192.168.1.20"));
  EXPECT_EQ(kPhone.to_address(), ip::make_address("192.168.1.20"));
}

enum class Start { Free, Reserved, Active };

// One packet offered to a reservation in a given state. The expected state matters for refusals
// too, since a refused packet must leave the reservation as it was.
struct AdmissionCase {
  const char* name;
  Start start;  // Reserved and Active are for kPhone; Active with session 7
  PeerAddress from;
  std::int32_t sequence;
  std::int32_t fec_sequence;
  std::uint64_t session_id;
  bool accepted;
  AudioReservation::State after;
};

void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

// Every started reservation holds generation 1.
const std::vector<AdmissionCase> kAdmissions = {
    {"FreeRefuses", Start::Free, kPhone, 0, 0, 7, false, AudioReservation::Free{}},
    {"ActiveSameSession", Start::Active, kPhone, 900, 0, 7, true,
     AudioReservation::Active{kPhone, 7, 1}},
    {"ActiveOtherSession", Start::Active, kPhone, 900, 0, 8, false,
     AudioReservation::Active{kPhone, 7, 1}},
    {"ActiveOtherAddress", Start::Active, kOther, 900, 0, 7, false,
     AudioReservation::Active{kPhone, 7, 1}},
    {"ActiveIpv6OfSamePhone", Start::Active, kPhoneV6, 900, 0, 7, false,
     AudioReservation::Active{kPhone, 7, 1}},
    {"ActiveIpv4Mapped", Start::Active, kPhoneMapped, 900, 0, 7, false,
     AudioReservation::Active{kPhone, 7, 1}},
    {"ReservedClaimedAtSequence0", Start::Reserved, kPhone, 0, 0, 42, true,
     AudioReservation::Active{kPhone, 42, 1}},
    {"ReservedClaimedAtSequence4", Start::Reserved, kPhone, 4, 0, 42, true,
     AudioReservation::Active{kPhone, 42, 1}},
    {"ReservedFecSequenceMinus3Claims", Start::Reserved, kPhone, 2, -3, 42, true,
     AudioReservation::Active{kPhone, 42, 1}},
    {"ReservedSequence5", Start::Reserved, kPhone, 5, 0, 42, false,
     AudioReservation::Reserved{kPhone, 1}},
    {"ReservedSequenceMinus1", Start::Reserved, kPhone, -1, 0, 42, false,
     AudioReservation::Reserved{kPhone, 1}},
    {"ReservedFecSequence1", Start::Reserved, kPhone, 0, 1, 42, false,
     AudioReservation::Reserved{kPhone, 1}},
    {"ReservedOtherAddress", Start::Reserved, kOther, 0, 0, 42, false,
     AudioReservation::Reserved{kPhone, 1}},
};

class ReservationAdmission : public ::testing::TestWithParam<AdmissionCase> {};

// The expected states leave the port out, which matches because hand_over() is called here with
// its default port 0.
TEST_P(ReservationAdmission, AdmitsOnlyThePhoneAndStreamHoldingThePipeline) {
  const auto& c = GetParam();
  AudioReservation reservation;
  if (c.start == Start::Reserved) {
    // The reservation is new in each case, so its first hand-over has generation 1, and that is
    // also what an accepted packet must return.
    EXPECT_EQ(reservation.hand_over(kPhone, std::nullopt), 1u);
  } else if (c.start == Start::Active) {
    EXPECT_EQ(reservation.hand_over(kPhone, 7), 1u);
  }
  auto packet = opus_packet(c.sequence);
  packet.fec_sequence_number = c.fec_sequence;
  packet.session_id = c.session_id;

  const auto got = reservation.accept_packet(c.from, packet);

  EXPECT_EQ(got, c.accepted ? std::optional<std::uint64_t>(1) : std::nullopt);
  EXPECT_EQ(reservation.state(), c.after);
}

INSTANTIATE_TEST_SUITE_P(All, ReservationAdmission, ::testing::ValuesIn(kAdmissions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioReservation, ClaimedStreamRefusesOtherSessionsAndLaterSequencesWaitForHandOver) {
  AudioReservation reservation;
  reservation.hand_over(kPhone, std::nullopt);
  auto late_start = opus_packet(5);
  // Sequences 5, 6 and 7 are each too late to claim. Being refused changes nothing, so the stream
  // that starts at 1 can still claim afterwards.
  for (int i = 0; i < 3; ++i, ++late_start.sequence_number) {
    EXPECT_FALSE(reservation.accept_packet(kPhone, late_start));
  }
  auto first = opus_packet(1);
  first.session_id = 11;
  // The rest of the test needs this claim to have worked, so a failure stops it here.
  ASSERT_EQ(reservation.accept_packet(kPhone, first), 1u);
  auto intruder = opus_packet(2);
  // Sequence 2 would be early enough to claim, so this refusal comes from the session id alone:
  // the pipeline already belongs to session 11.
  intruder.session_id = 12;
  EXPECT_FALSE(reservation.accept_packet(kPhone, intruder));
  first.sequence_number = 3;
  EXPECT_EQ(reservation.accept_packet(kPhone, first), 1u);
}

TEST(AudioReservation, GenerationCountsHandOversAndRestartsAfterFree) {
  AudioReservation reservation;
  EXPECT_TRUE(reservation.is_free());
  EXPECT_EQ(reservation.hand_over(kPhone, std::nullopt), 1u);
  // A hand-over may replace a holder without a release in between, and then the count goes on from
  // 1 to 2.
  EXPECT_EQ(reservation.hand_over(kOther, 5), 2u);
  // Both sides must be the variant type for this comparison, hence the explicit State.
  EXPECT_EQ(reservation.state(), AudioReservation::State(AudioReservation::Active{kOther, 5, 2}));
  EXPECT_EQ(reservation.hand_over(kPhone, std::nullopt), 3u);
  reservation.release();
  EXPECT_TRUE(reservation.is_free());
  // The release dropped the old count of 3, so numbering starts at 1 again.
  EXPECT_EQ(reservation.hand_over(kPhone, 5), 1u);
}

// Claimers race on a Reserved pipeline: exactly one session wins, and no packet
// of another session is admitted before or after.
TEST(AudioReservation, ConcurrentClaimsAdmitOneSession) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    AudioReservation reservation;
    reservation.hand_over(kPhone, std::nullopt);
    // The threads count themselves in and spin until all four are there, so that their first
    // claims fall as close together as possible.
    std::atomic<int> go{0};
    // Each thread writes only its own element, and the main thread reads them after the joins, so
    // plain integers are enough.
    std::vector<std::uint32_t> accepted(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The remainder keeps the sequence between 0 and 4, so every thread is able to claim. The
        // sessions are 100 to 103.
        auto packet = opus_packet(t % 5);
        packet.session_id = 100 + std::uint64_t(t);
        go.fetch_add(1);
        while (go.load() < kThreads) {
        }
        for (int i = 0; i < 20; ++i) {
          if (reservation.accept_packet(kPhone, packet) == 1u) ++accepted[t];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const auto state = reservation.state();
    const auto* active = std::get_if<AudioReservation::Active>(&state);
    // The threads are already joined here, so leaving the test early cannot destroy a running one.
    ASSERT_NE(active, nullptr);
    for (int t = 0; t < kThreads; ++t) {
      // The winner's first attempt already claims the pipeline, so all 20 of its packets must be
      // admitted. A single one for another thread would mean that two sessions got in.
      const bool winner = active->session_id == 100 + std::uint64_t(t);
      EXPECT_EQ(accepted[t], winner ? 20u : 0u) << "round " << round << " thread " << t;
    }
  }
}

// ---- Receive statistics ----

class ReceiveStatsTest : public ::testing::Test {
 protected:
  // Counts a plain packet sent at now_ms - transit_ms.
  void count(std::int32_t sequence, std::uint64_t now_ms = 1'000'000, std::int64_t transit_ms = 0,
             std::uint64_t bytes = 100, std::uint64_t generation = 1) {
    auto packet = opus_packet(sequence);
    packet.timestamp = static_cast<std::int64_t>(now_ms) - transit_ms;
    stats.update(live, generation, packet, bytes, now_ms);
  }

  LiveAudioState live;
  ReceiveStats stats;
};

// The steps share one ReceiveStats, so their order matters and each row's totals build on the rows
// above it.
TEST_F(ReceiveStatsTest, LossFollowsGapsLateAndDuplicatePackets) {
  struct Step {
    const char* name;
    std::int32_t sequence;
    std::uint64_t lost, received;
    double loss_percent;
  };
  // After 1, 2 and 5 two packets are missing and three are in, which is 40 percent; the late 3
  // makes it 1 of 5, or 20. The jump from 5 to 69 adds 63 losses to that one. Packet 6 then lies
  // 63 below the highest, at the window's last place, and turns one loss into a receipt. Packet 5
  // lies 64 below and is ignored.
  const Step steps[] = {
      {"First", 1, 0, 1, 0.0},
      {"Next", 2, 0, 2, 0.0},
      {"GapOfTwo", 5, 2, 3, 40.0},
      {"LateFillsGap", 3, 1, 4, 20.0},
      {"DuplicateIgnored", 3, 1, 4, 20.0},
      {"DuplicateOfHighest", 5, 1, 4, 20.0},
      {"Jump64ClearsWindow", 69, 64, 5, 6400.0 / 69.0},
      {"Sequence5NowUnknownButInWindow", 6, 63, 6, 6300.0 / 69.0},
      {"SixtyFourBelowIgnored", 5, 63, 6, 6300.0 / 69.0},
  };
  for (const auto& step : steps) {
    count(step.sequence);
    EXPECT_EQ(stats.lost, step.lost) << step.name;
    EXPECT_EQ(stats.received, step.received) << step.name;
    EXPECT_DOUBLE_EQ(live.packet_loss_percent.load(), step.loss_percent) << step.name;
  }
}

TEST_F(ReceiveStatsTest, JitterIsTheRfc3550EstimatorFromTheSecondPacket) {
  // A value that the estimator cannot produce shows whether the first packet wrote anything.
  live.jitter_ms.store(-1.0);
  count(1, 1'000'000, 50);
  EXPECT_EQ(live.jitter_ms.load(), -1.0);  // nothing written yet
  // The transit time grows from 50 to 82, a difference of 32, and a sixteenth of that moves the
  // estimate from 0 to 2.
  count(2, 1'000'020, 82);
  EXPECT_DOUBLE_EQ(live.jitter_ms.load(), 2.0);
  // The transit time falls back to 50. The difference counts without its sign, so it is 32 again
  // and the estimate rises to 3.875.
  count(3, 1'000'040, 50);
  EXPECT_DOUBLE_EQ(live.jitter_ms.load(), 2.0 + (32.0 - 2.0) / 16.0);
  // An unchanged transit time gives a difference of 0, so the estimate shrinks by one sixteenth.
  count(4, 1'000'060, 50);
  EXPECT_DOUBLE_EQ(live.jitter_ms.load(), 3.875 * 15.0 / 16.0);
}

TEST_F(ReceiveStatsTest, HostileTimestampsDoNotOverflow) {
  auto packet = opus_packet(1);
  // 1000 minus the smallest timestamp does not fit in a signed 64-bit value, so the transit time
  // is held at the largest one.
  packet.timestamp = std::numeric_limits<std::int64_t>::min();
  stats.update(live, 1, packet, 100, 1000);
  packet.sequence_number = 2;
  // The transit time now falls close to the smallest value, so the difference is nearly 2 to the
  // power 64. A sixteenth of it is about 1.15e18, well above the bound checked below.
  packet.timestamp = std::numeric_limits<std::int64_t>::max();
  stats.update(live, 1, packet, 100, 1000);
  EXPECT_GT(live.jitter_ms.load(), 1e17);
  EXPECT_TRUE(std::isfinite(live.jitter_ms.load()));
}

TEST_F(ReceiveStatsTest, BitrateIsWrittenOncePerWindowOfASecond) {
  live.bitrate_bps.store(7);
  // Fifty packets of 400 bytes make 20,000 bytes, but the last arrives 980 ms after the first, so
  // the window is still open and the 7 stays.
  for (int i = 0; i < 50; ++i) count(i, 10'000 + std::uint64_t(i) * 20, 0, 400);  // up to 980 ms
  EXPECT_EQ(live.bitrate_bps.load(), 7u);
  // An empty count at exactly 1000 ms closes the window and adds no bytes.
  count(50, 11'000, 0, 0);  // 20,000 bytes over 1000 ms
  EXPECT_EQ(live.bitrate_bps.load(), 160'000u);
  // The new window began at 11,000, so only 500 ms have passed. These bytes wait for the next
  // write.
  count(51, 11'500, 0, 1000);
  EXPECT_EQ(live.bitrate_bps.load(), 160'000u);
  count(52, 13'000, 0, 0);  // 1000 bytes over 2000 ms
  EXPECT_EQ(live.bitrate_bps.load(), 4'000u);
  // The rate for this byte count is far beyond 32 bits and must stop at the largest value instead
  // of wrapping.
  count(53, 14'000, 0, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(live.bitrate_bps.load(), std::numeric_limits<std::uint32_t>::max());
}

TEST_F(ReceiveStatsTest, FecPacketsCountForBitrateOnly) {
  count(1, 10'000);
  // If sequence 9 were counted, it would add 7 losses after packet 1.
  auto parity = opus_packet(9);
  with_fec(parity, 50, {});
  // If this timestamp were used, the transit time would jump from 0 to 10,500 ms and jitter would
  // no longer be 0.
  parity.timestamp = 0;
  stats.update(live, 1, parity, 150, 10'500);
  EXPECT_EQ(stats.highest_sequence, 1);
  EXPECT_EQ(stats.received, 1u);
  // The 100 bytes of the plain packet and the 150 of the parity packet are in the same window,
  // which is still open after 500 ms.
  EXPECT_EQ(stats.bitrate_window_bytes, 250u);
  EXPECT_EQ(live.jitter_ms.load(), 0.0);
}

TEST_F(ReceiveStatsTest, NewGenerationRestartsTheAccounting) {
  count(1);
  // The step from 1 to 10 leaves 2 to 9 missing, which are the 8 losses checked below.
  count(10);
  // A transit time of 40 after 0 brings the jitter to 2.5, so the later check for 0 proves a real
  // reset.
  count(11, 1'000'000, 40);
  EXPECT_EQ(stats.lost, 8u);
  // Under generation 2 this is a first packet, so neither the jump to 500 nor the later arrival
  // time counts as loss or jitter.
  count(500, 2'000'000, 0, 100, 2);
  EXPECT_EQ(stats.stream, 2u);
  EXPECT_EQ(stats.lost, 0u);
  EXPECT_EQ(stats.received, 1u);
  EXPECT_EQ(stats.jitter_ms, 0.0);
  EXPECT_EQ(stats.bitrate_window_start_ms, 2'000'000u);
  EXPECT_DOUBLE_EQ(live.packet_loss_percent.load(), 0.0);
}

TEST_F(ReceiveStatsTest, WritesFormatOfEveryPacket) {
  auto packet = pcm_packet(2, 2, 8);
  packet.audio_packet->sample_rate = 44100;
  stats.update(live, 1, packet, 8, 1000);
  EXPECT_EQ(live.sample_rate_hz.load(), 44100u);
  EXPECT_EQ(live.channel_count.load(), 2u);
  // update() does not repeat the shape check, so a negative rate can reach it and must be stored
  // as 0.
  packet.audio_packet->sample_rate = -5;
  // This packet has the same sequence number as the one before. It is a duplicate for the loss
  // count, but its format is still written because that happens first.
  stats.update(live, 1, packet, 8, 1000);
  EXPECT_EQ(live.sample_rate_hz.load(), 0u);
}

}  // namespace
}  // namespace sonvex_core::session
