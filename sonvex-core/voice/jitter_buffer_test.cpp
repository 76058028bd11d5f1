/*
 * Feeds hand-made packets to a JitterBuffer through push() and checks what pop() releases, along
 * with the buffer's counts, byte totals and drop reasons. Tests on the JitterBufferTest fixture
 * start with a buffer already reset to an Active stream; the table-driven ones that need another
 * start build and reset their own. An opus() packet lasts 20 ms, so five of them fill the 100 ms
 * start-up hold, and many tests push five before they expect output. drain() pops until nothing
 * comes, returns the sequence numbers and keeps the packets in released, where later checks look
 * at payloads.
 */
#include "sonvex-core/voice/jitter_buffer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <limits>
#include <string>
#include <vector>

namespace sonvex_core::voice {
namespace {

using sonvex_protocol::AudioPacketMessage;
using sonvex_protocol::Bytes;

constexpr std::uint64_t kGeneration = 3;
constexpr std::uint64_t kStreamSession = 77;
constexpr std::uint8_t kOpus20ms = 0x08;  // TOC: SILK 20 ms, one frame

// A 20 ms Opus packet whose payload tells packets apart: the TOC byte, then
// `extra` bytes derived from the sequence number.
Packet opus(std::int32_t sequence, std::size_t extra = 3) {
  // The payload is 1 + extra bytes, which the byte-count checks below rely on; opus(2) gives 0x08,
  // 14, 15, 16. The unsigned multiplication and the 64-bit timestamp keep sequence numbers near
  // the int32 maximum from overflowing.
  Packet packet;
  packet.sequence_number = sequence;
  packet.session_id = kStreamSession;
  packet.timestamp = 1000 + std::int64_t{sequence};
  Bytes payload{kOpus20ms};
  for (std::size_t i = 0; i < extra; ++i)
    payload.push_back(std::uint8_t(std::uint32_t(sequence) * 7 + i));
  packet.audio_packet = AudioPacketMessage{std::move(payload), 48000, 1, 0, 1};
  return packet;
}

// The audio lasts bytes / 2 frames at sample_rate: 2 bytes are a single frame, 65536 bytes at 8000
// Hz about 4.1 s. Size and duration can thus be set apart from each other, which opus() cannot do.
Packet pcm16(std::int32_t sequence, std::size_t bytes, std::int32_t sample_rate = 48000) {
  Packet packet;
  packet.sequence_number = sequence;
  packet.session_id = kStreamSession;
  packet.audio_packet = AudioPacketMessage{Bytes(bytes, 0), sample_rate, 1, 2, 0};
  return packet;
}

class JitterBufferTest : public ::testing::Test {
 protected:
  // Nothing is admitted before a reset, so the fixture does it here. A test that needs another
  // admission resets again.
  JitterBufferTest() { buffer.reset(session::Admission::Active, kStreamSession, kGeneration); }

  void push(Packet packet) { buffer.push(std::move(packet), kGeneration); }
  // Both ends are included. last must stay below the int32 maximum, or ++s would overflow before
  // the loop could end.
  void push_range(std::int32_t first, std::int32_t last) {
    for (std::int32_t s = first; s <= last; ++s) push(opus(s));
  }
  // Sequence numbers of everything pop() gives now.
  std::vector<std::int32_t> drain() {
    std::vector<std::int32_t> out;
    while (auto packet = buffer.pop()) {
      out.push_back(packet->sequence_number);
      // Moved only after its number was read above. released grows over all drains of a test, so
      // released[7] is the eighth packet since the test began, not since the last drain.
      released.push_back(std::move(*packet));
    }
    return out;
  }

  JitterBuffer buffer{12};
  std::vector<Packet> released;
};

using Seqs = std::vector<std::int32_t>;

// ---- Admission ----

struct Offer {
  std::int32_t sequence;
  std::int32_t fec_sequence;
  std::uint64_t session_id;
  // Cases that leave this out offer the generation the buffer was reset with, so only the other
  // fields can cause a refusal.
  std::uint64_t generation = kGeneration;
};

struct AdmissionCase {
  const char* name;
  // False leaves the buffer as constructed, without any reset.
  bool marker;
  session::Admission admission;
  std::vector<Offer> offers;
  std::size_t pending;
  session::Admission after;
  std::uint64_t session_after;
};

// GoogleTest finds this overload by argument type and prints the case name on failure instead of
// the struct's raw bytes.
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

// The first case offers session 0 and generation 0, the values a buffer holds before any reset, so
// matching them must not be enough to get in. In the last case packet 3 claims the Reserved stream
// for session 9 and turns it Active; packet 4 of session 10 is then refused and packet 5 of
// session 9 admitted, which leaves 2 pending.
const std::vector<AdmissionCase> kAdmissions = {
    {"NothingBeforeAMarker",
     false,
     session::Admission::Free,
     {{0, 0, 0, 0}, {1, 0, 0, 0}},
     0,
     session::Admission::Free,
     0},
    {"FreeAdmitsNothing",
     true,
     session::Admission::Free,
     {{0, 0, kStreamSession}},
     0,
     session::Admission::Free,
     kStreamSession},
    {"ActiveOwnSession",
     true,
     session::Admission::Active,
     {{0, 0, kStreamSession}, {1, 0, kStreamSession}},
     2,
     session::Admission::Active,
     kStreamSession},
    {"ActiveOtherGeneration",
     true,
     session::Admission::Active,
     {{0, 0, kStreamSession, kGeneration + 1}},
     0,
     session::Admission::Active,
     kStreamSession},
    {"ActiveOtherSession",
     true,
     session::Admission::Active,
     {{0, 0, kStreamSession + 1}},
     0,
     session::Admission::Active,
     kStreamSession},
    {"NegativeSequence",
     true,
     session::Admission::Active,
     {{-1, 0, kStreamSession}},
     0,
     session::Admission::Active,
     kStreamSession},
    {"ReservedFirstAtFiveDropped",
     true,
     session::Admission::Reserved,
     {{5, 0, 9}},
     0,
     session::Admission::Reserved,
     kStreamSession},
    {"ReservedPositiveFecSequenceDropped",
     true,
     session::Admission::Reserved,
     {{1, 1, 9}},
     0,
     session::Admission::Reserved,
     kStreamSession},
    {"ReservedClaimThenOnlyThatSession",
     true,
     session::Admission::Reserved,
     {{3, -1, 9}, {4, 0, 10}, {5, 0, 9}},
     2,
     session::Admission::Active,
     9},
};

class JitterAdmission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(JitterAdmission, AdmitsOnlyTheCurrentStream) {
  const auto& c = GetParam();
  JitterBuffer buffer(12);
  if (c.marker) buffer.reset(c.admission, kStreamSession, kGeneration);
  for (const auto& offer : c.offers) {
    auto packet = opus(offer.sequence);
    packet.fec_sequence_number = offer.fec_sequence;
    packet.session_id = offer.session_id;
    buffer.push(std::move(packet), offer.generation);
  }
  EXPECT_EQ(buffer.pending_count(), c.pending);
  EXPECT_EQ(buffer.admission(), c.after);
  EXPECT_EQ(buffer.session_id(), c.session_after);
}

// The lambda makes the case name part of the test name, so names must be unique within a table and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, JitterAdmission, ::testing::ValuesIn(kAdmissions),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Start-up hold and order ----

TEST_F(JitterBufferTest, HoldsTheFirst100MsThenReleasesInOrder) {
  for (std::int32_t s : {0, 3, 1, 2}) {  // the first fixes where the stream starts
    push(opus(s));
    EXPECT_EQ(drain(), Seqs{}) << "after " << s;
  }
  // The fifth packet brings the pending audio from 80 to 100 ms, which ends the hold. From here on
  // packets leave as soon as their turn comes, as 5 and 6 do below.
  push(opus(4));
  EXPECT_EQ(drain(), (Seqs{0, 1, 2, 3, 4}));
  push(opus(6));
  push(opus(5));
  EXPECT_EQ(drain(), (Seqs{5, 6}));
  EXPECT_EQ(buffer.queued_bytes(), 0u);
}

TEST_F(JitterBufferTest, HoldAppliesAgainAfterResetAndClear) {
  push_range(0, 4);
  ASSERT_EQ(drain().size(), 5u);

  // The next to release was 5, and 100 would be taken as a packet far ahead in the same stream.
  // After the reset it is the first of a new one, and four packets (80 ms) are held again.
  buffer.reset(session::Admission::Active, kStreamSession, kGeneration);
  push_range(100, 103);  // a new stream may start anywhere
  EXPECT_EQ(drain(), Seqs{});
  push(opus(104));
  EXPECT_EQ(drain(), (Seqs{100, 101, 102, 103, 104}));

  buffer.clear();
  EXPECT_EQ(buffer.admission(), session::Admission::Active);
  // 3 lies far behind 104, the last one released, yet it is not late: clear() forgot the position,
  // so the first packet pushed sets it anew.
  push(opus(3));
  EXPECT_EQ(drain(), Seqs{});
  EXPECT_EQ(buffer.next_sequence(), 3);
}

TEST_F(JitterBufferTest, TinyPacketsFillingEveryPlaceEndTheHold) {
  // 128 one-frame PCM packets hold 2.56 ms, and no further packet could enter.
  for (std::int32_t s = 0; s < 127; ++s) push(pcm16(s, 2));
  EXPECT_EQ(drain(), Seqs{});
  // Takes the last of the 128 places. If only the duration ended the hold, the stream would stay
  // stuck here, with nothing released and no room for more.
  push(pcm16(127, 2));
  EXPECT_EQ(drain().size(), 128u);
}

struct DurationCase {
  const char* name;
  Packet packet;
  std::int64_t want_us;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }

// Takes the raw payload, so a case can choose the TOC byte and, for code 3, the frame count byte
// after it.
Packet opus_payload(Bytes payload, std::int32_t sample_rate = 48000) {
  Packet packet;
  packet.audio_packet = AudioPacketMessage{std::move(payload), sample_rate, 1, 0, 1};
  return packet;
}

// A frame is channels times the sample size of audio_format; the cases below use 2 bytes for
// format 2, 1 for 3, 4 for 4 and 3 for 6.
Packet pcm(std::int32_t audio_format, std::int32_t channels, std::size_t bytes,
           std::int32_t sample_rate = 48000) {
  Packet packet;
  packet.audio_packet = AudioPacketMessage{Bytes(bytes, 0), sample_rate, channels, audio_format, 0};
  return packet;
}

// Opus time is frame length times frame count: 0x0b, 0x83 is a 20 ms configuration with three
// frames, so 60 ms. The sample rate does not change it, but a rate of 0 still gives the 7000
// fallback. PCM time is whole frames over the rate: 960 bytes of 16-bit mono are 480 frames, 10 ms
// at 48000 Hz. A single byte makes no whole frame and falls back too.
const std::vector<DurationCase> kDurations = {
    {"NoAudio", Packet{}, 7000},
    {"SampleRateZero", opus_payload({0x08}, 0), 7000},
    {"OpusEmpty", opus_payload({}), 7000},
    {"OpusSilk10ms", opus_payload({0x00}), 10000},
    {"OpusSilk20ms", opus_payload({0x08}), 20000},
    {"OpusSilk60ms", opus_payload({0x18}), 60000},
    {"OpusHybrid20ms", opus_payload({0x68}), 20000},
    {"OpusHybrid10ms", opus_payload({0x60}), 10000},
    {"OpusCelt2500us", opus_payload({0x80}), 2500},
    {"OpusCelt20ms", opus_payload({0xf8}), 20000},
    {"OpusTwoFramesEqual", opus_payload({0x09, 0}), 40000},
    {"OpusTwoFramesDiffer", opus_payload({0x0a, 0}), 40000},
    {"OpusCode3ThreeFrames", opus_payload({0x0b, 0x83}), 60000},
    {"OpusCode3OneByte", opus_payload({0x0b}), 7000},
    {"OpusCode3ZeroFrames", opus_payload({0x0b, 0x00}), 7000},
    {"OpusAt16kHz", opus_payload({0x08}, 16000), 20000},
    {"OpusAt44100Hz", opus_payload({0x08}, 44100), 20000},
    {"Pcm16Mono10ms", pcm(2, 1, 960), 10000},
    {"Pcm8Stereo", pcm(3, 2, 960), 10000},
    {"PcmFloatMono", pcm(4, 1, 1920), 10000},
    {"Pcm24Stereo", pcm(6, 2, 2880), 10000},
    {"PcmPartialFrameOnly", pcm(2, 1, 1), 7000},
    {"PcmUnknownFormat", pcm(5, 1, 960), 7000},
    {"PcmNoChannels", pcm(2, 0, 960), 7000},
};

class PacketDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(PacketDuration, CountsTheAudioAPacketCarries) {
  EXPECT_EQ(packet_duration_us(GetParam().packet), GetParam().want_us);
}

INSTANTIATE_TEST_SUITE_P(All, PacketDuration, ::testing::ValuesIn(kDurations),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Waiting for a missing packet ----

struct GapCase {
  const char* name;
  Seqs pending_after_gap;  // with 11 missing
  Seqs released;
  std::int32_t next;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

// A missing number v is given up once a packet numbered v + 5 or higher is pending. With 16 alone,
// 11 goes (11 + 5 = 16) but 12 still waits for 17. With 20 alone, 11 to 15 go and 16 waits for 21.
// No parity is pushed here, so a number given up is simply skipped.
const std::vector<GapCase> kGaps = {
    {"FourLaterWait", {12, 13, 14, 15}, {}, 11},
    {"FiveLaterGiveUp", {12, 13, 14, 15, 16}, {12, 13, 14, 15, 16}, 17},
    {"SixteenAloneGivesUpElevenOnly", {16}, {}, 12},
    {"FarAheadGivesUpUntilFiveBefore", {20}, {}, 16},
    {"ArrivalOrderDoesNotMatter", {16, 14, 12, 15, 13}, {12, 13, 14, 15, 16}, 17},
};

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in Test a second time.
class JitterGap : public JitterBufferTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(JitterGap, GivesUpOnceAPacketFiveLaterIsPending) {
  // Five packets end the hold and leave 11 as the next to release, the number each case then
  // omits.
  push_range(6, 10);
  ASSERT_EQ(drain(), (Seqs{6, 7, 8, 9, 10}));
  Seqs got;
  for (std::int32_t s : GetParam().pending_after_gap) {
    push(opus(s));
    // Draining after each push, as the audio thread does, makes every arrival a decision of its
    // own. The rule is thus tested on what was pending at that moment, not only on the final set.
    for (std::int32_t r : drain()) got.push_back(r);
  }
  EXPECT_EQ(got, GetParam().released);
  EXPECT_EQ(buffer.next_sequence(), GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(All, JitterGap, ::testing::ValuesIn(kGaps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JitterBufferTest, LateCopiesAreDroppedAndPendingCopiesReplaced) {
  push_range(0, 4);
  ASSERT_EQ(drain().size(), 5u);
  // The next to release is 5, so this copy of 2 comes too late and must not be played twice.
  push(opus(2));
  EXPECT_EQ(buffer.pending_count(), 0u);

  push(opus(6, 3));
  push(opus(6, 40));
  EXPECT_EQ(buffer.pending_count(), 1u);
  // 41 is the second copy alone (1 + 40 bytes). Without subtracting the replaced copy's 4 bytes
  // the total would be 45 and would never return to 0.
  EXPECT_EQ(buffer.queued_bytes(), 41u);
  push(opus(5));
  ASSERT_EQ(drain(), (Seqs{5, 6}));
  EXPECT_EQ(released.back().audio_packet->buffer.size(), 41u);
  EXPECT_EQ(buffer.queued_bytes(), 0u);
}

TEST_F(JitterBufferTest, LargestSequenceNumberRestartsTheStream) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  push_range(kMax - 4, kMax - 1);
  // Pushed on its own because push_range cannot end at the maximum. No number follows it, so the
  // next to release cannot be advanced; the buffer starts over instead, and 3 is then accepted as
  // a first packet.
  push(opus(kMax));
  EXPECT_EQ(drain(), (Seqs{kMax - 4, kMax - 3, kMax - 2, kMax - 1, kMax}));
  EXPECT_FALSE(buffer.is_started());
  push(opus(3));
  EXPECT_EQ(buffer.next_sequence(), 3);
  EXPECT_EQ(buffer.pending_count(), 1u);
  EXPECT_EQ(drain(), Seqs{});  // held again
}

// ---- FEC recovery ----

// A group's parity in the form the phone sends: the XOR of the payloads, each
// zero-padded to the longest, and optionally the payload lengths.
Packet parity_for(std::int32_t start, const std::vector<Packet>& group, bool with_lengths) {
  // The caller still has to mark the result as parity in the way its stream expects. Shorter
  // payloads count as padded with zeros: {8, 14} and {8} give {0, 14}. XORing the sum with all
  // payloads but one leaves the missing one, with its padding; the lengths tell where to cut it.
  Packet parity;
  parity.fec_sequence_number = start;
  parity.session_id = kStreamSession;
  Bytes sum;
  for (const auto& p : group) {
    const auto& payload = p.audio_packet->buffer;
    if (sum.size() < payload.size()) sum.resize(payload.size(), 0);
    for (std::size_t i = 0; i < payload.size(); ++i) sum[i] ^= payload[i];
    if (with_lengths) parity.fec_packet_lengths.push_back(std::uint32_t(payload.size()));
  }
  parity.audio_packet = AudioPacketMessage{std::move(sum), 48000, 1, 0, 1};
  return parity;
}

// Group 0..11 with payloads of different lengths; 3 is the longest.
std::vector<Packet> group_0_to_11() {
  // Packet s has 3 + s bytes, except packet 3 with 31. Packet 7 therefore has 10, well short of
  // the 31-byte parity, so a rebuild that ignores the lengths shows up.
  std::vector<Packet> group;
  for (std::int32_t s = 0; s < 12; ++s) group.push_back(opus(s, s == 3 ? 30 : 2 + std::size_t(s)));
  return group;
}

struct RecoveryCase {
  const char* name;
  session::Admission admission;
  bool parity_first;  // else after the rest of its group
  bool with_lengths;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RecoveryCase> kRecoveries = {
    {"ActiveParityFirst", session::Admission::Active, true, true},
    {"ActiveParityLast", session::Admission::Active, false, true},
    {"ActiveParityLastWithoutLengths", session::Admission::Active, false, false},
    {"ReservedParityFirst", session::Admission::Reserved, true, true},
    {"ReservedParityLast", session::Admission::Reserved, false, true},
};

class JitterRecovery : public JitterBufferTest,
                       public ::testing::WithParamInterface<RecoveryCase> {};

// Packet 7 is lost; the parity comes early (its group is folded in as packets
// are released) or after packet 11 (folded in from the released packets kept).
TEST_P(JitterRecovery, RebuildsOneLostPacketOfAGroup) {
  const auto& c = GetParam();
  // Replaces the fixture's reset. A Reserved stream starts with session 0 here, so the session
  // expected on the rebuilt packet can only come from the stream's own packets.
  buffer.reset(c.admission, c.admission == session::Admission::Active ? kStreamSession : 0,
               kGeneration);
  auto group = group_0_to_11();
  group.push_back(opus(12));
  if (c.admission == session::Admission::Reserved) {
    // Such a stream marks its plain packets -1: a 0 on packet 12 would mean parity.
    for (auto& p : group) p.fec_sequence_number = -1;
  }
  // Covers packets 0 to 11, including 7, which is never pushed. Packet 12 belongs to the next
  // group and only ends the wait.
  Packet parity = parity_for(0, {group.begin(), group.begin() + 12}, c.with_lengths);
  if (c.admission == session::Admission::Active) {
    parity.fec_buffer = {1};  // how an Active stream marks parity
  } else {
    parity.sequence_number = 12;  // group start 0: told by its sequence number
  }

  push(group[0]);  // claims a Reserved stream
  if (c.parity_first) push(parity);
  for (std::int32_t s = 1; s <= 6; ++s) push(group[std::size_t(s)]);
  ASSERT_EQ(drain(), (Seqs{0, 1, 2, 3, 4, 5, 6}));
  for (std::int32_t s = 8; s <= 11; ++s) push(group[std::size_t(s)]);
  if (!c.parity_first) push(parity);
  EXPECT_EQ(buffer.fec_packet_count(), 1u);
  EXPECT_EQ(drain(), Seqs{});  // 11 < 7 + 5
  // 12 reaches 7 + 5 and ends the wait for 7. With 7 the only one of its group missing, it is
  // rebuilt from the parity and not skipped.
  push(group[12]);
  ASSERT_EQ(drain(), (Seqs{7, 8, 9, 10, 11, 12}));

  const Packet& rebuilt = released[7];
  Bytes want = group[7].audio_packet->buffer;
  if (!c.with_lengths) want.resize(31, 0);  // the whole parity: as long as the longest payload
  EXPECT_EQ(rebuilt.audio_packet->buffer, want);
  EXPECT_EQ(rebuilt.fec_sequence_number, -1);
  EXPECT_TRUE(rebuilt.fec_buffer.empty());
  EXPECT_TRUE(rebuilt.fec_packet_lengths.empty());
  EXPECT_EQ(rebuilt.session_id, kStreamSession);
  EXPECT_EQ(rebuilt.audio_packet->sample_rate, 48000);
  EXPECT_EQ(rebuilt.audio_packet->channel_count, 1);
  EXPECT_EQ(rebuilt.audio_packet->codec, 1);
  EXPECT_EQ(rebuilt.timestamp, group[0].timestamp);  // from the first packet folded in
  // Using a parity packet does not remove it: with nothing pending, its size is all that is still
  // queued. push() was given a copy, so parity itself is intact for this comparison.
  EXPECT_EQ(buffer.queued_bytes(), session::packet_byte_count(parity));
}

// The rest of a group may also be pending rather than released: lost 5, 0 to 4
// released, 6 to 11 pending when the wait for 5 ends.
TEST_F(JitterBufferTest, RebuildsFromPendingPacketsOfTheGroup) {
  const auto group = group_0_to_11();
  Packet parity = parity_for(0, group, true);
  parity.fec_buffer = {1};
  push(parity);
  for (std::int32_t s = 0; s <= 4; ++s) push(group[std::size_t(s)]);
  ASSERT_EQ(drain(), (Seqs{0, 1, 2, 3, 4}));
  for (std::int32_t s = 6; s <= 9; ++s) push(group[std::size_t(s)]);
  EXPECT_EQ(drain(), Seqs{});  // 9 < 5 + 5
  // 11 already ends the wait for 5, but nothing is popped until 10 is in as well. A drain between
  // these two pushes would find both 5 and 10 missing, and one parity packet restores only one.
  push(group[11]);
  push(group[10]);
  ASSERT_EQ(drain(), (Seqs{5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(released[5].audio_packet->buffer, group[5].audio_packet->buffer);
  EXPECT_EQ(released[5].fec_sequence_number, -1);
}

INSTANTIATE_TEST_SUITE_P(All, JitterRecovery, ::testing::ValuesIn(kRecoveries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JitterBufferTest, TwoLossesInAGroupAreSkipped) {
  const auto group = group_0_to_11();
  Packet parity = parity_for(0, group, true);
  parity.fec_buffer = {1};
  push(parity);
  // 5 and 7 are left out. The later packets end both waits (5 + 5 = 10, 7 + 5 = 12), and with two
  // unknowns the XOR gives neither back.
  for (std::int32_t s : {0, 1, 2, 3, 4, 6, 8, 9, 10, 11}) push(group[std::size_t(s)]);
  push(opus(12));
  push(opus(13));
  EXPECT_EQ(drain(), (Seqs{0, 1, 2, 3, 4, 6, 8, 9, 10, 11, 12, 13}));
  // -1 would mark a rebuilt packet; the packets pushed here never set that number.
  for (const auto& p : released) EXPECT_NE(p.fec_sequence_number, -1);
}

struct FecKindCase {
  const char* name;
  session::Admission admission;
  std::int32_t sequence;
  std::int32_t fec_sequence;
  bool fec_buffer;
  bool is_parity;
};

void PrintTo(const FecKindCase& c, std::ostream* os) { *os << c.name; }

// With groups of 12, a Reserved stream takes fec number 0 as parity only at sequence 12, that is 0
// + 12; at 11 the packet is plain even with a fec_buffer. An Active stream looks at fec_buffer
// alone, so number 24 without one stays plain.
const std::vector<FecKindCase> kFecKinds = {
    {"ReservedFecSequence0AtGroupSize", session::Admission::Reserved, 12, 0, false, true},
    {"ReservedFecSequence0Elsewhere", session::Admission::Reserved, 11, 0, true, false},
    {"ReservedPositiveFecSequence", session::Admission::Reserved, 40, 24, false, true},
    {"ActiveFecBuffer", session::Admission::Active, 40, 0, true, true},
    {"ActiveNoFecBuffer", session::Admission::Active, 12, 24, false, false},
};

class JitterFecKind : public ::testing::TestWithParam<FecKindCase> {};

TEST_P(JitterFecKind, TellsParityByTheWayTheStreamBegan) {
  const auto& c = GetParam();
  JitterBuffer buffer(12);
  buffer.reset(c.admission, kStreamSession, kGeneration);
  buffer.push(opus(0), kGeneration);  // claims a Reserved stream
  auto packet = opus(c.sequence);
  packet.fec_sequence_number = c.fec_sequence;
  if (c.fec_buffer) packet.fec_buffer = {1, 2};
  buffer.push(std::move(packet), kGeneration);
  EXPECT_EQ(buffer.fec_packet_count(), c.is_parity ? 1u : 0u);
  // Packet 0 is pending in each case; the second packet joins it only when it is plain.
  EXPECT_EQ(buffer.pending_count(), c.is_parity ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(All, JitterFecKind, ::testing::ValuesIn(kFecKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Limits against a hostile peer ----

TEST_F(JitterBufferTest, PendingStaysWithin128AfterTheNextToRelease) {
  push(opus(0, 0));
  push(opus(128));  // 0 + 127 is the last place
  push(opus(-5));
  EXPECT_EQ(buffer.pending_count(), 1u);
  for (std::int32_t s = 1; s <= 127; ++s) push(opus(s));
  EXPECT_EQ(buffer.pending_count(), 128u);
  // Nothing has been popped, so 0 is still the next to release and 128 stays one place too far. It
  // would fit once 0 had left.
  push(opus(128));
  EXPECT_EQ(buffer.pending_count(), 128u);
}

TEST_F(JitterBufferTest, QueuedBytesStayWithin4MiB) {
  constexpr std::size_t kBig = 65536;
  for (std::int32_t s = 0; s < 64; ++s) push(pcm16(s, kBig, 8000));  // 4 s each: held at once
  // 64 times 65536 bytes is exactly 4 MiB, so reaching the limit is allowed and going over it is
  // not. The 2-byte packet and the parity packet that follow are both refused: the two kinds share
  // one total.
  EXPECT_EQ(buffer.queued_bytes(), JitterBuffer::kMaxQueuedBytes);
  push(pcm16(64, 2));
  Packet parity = opus(70);
  parity.fec_buffer = {1};
  push(parity);
  EXPECT_EQ(buffer.pending_count(), 64u);
  EXPECT_EQ(buffer.fec_packet_count(), 0u);
  push(pcm16(10, 2));  // a smaller copy of a pending packet still fits
  // The old copy's size is taken off before the new one is checked, so a full queue still accepts
  // a replacement that does not make it larger.
  EXPECT_EQ(buffer.queued_bytes(), JitterBuffer::kMaxQueuedBytes - kBig + 2);
}

// Twelve groups start at 0, 12 and so on to 132, so the two lowest, 0 and 12, have to go. Each
// parity packet counts 11 bytes: 10 of payload and 1 of fec_buffer.
TEST_F(JitterBufferTest, KeepsTheTenNewestParityPacketsByGroupStart) {
  for (std::int32_t start = 0; start < 12 * 12; start += 12) {
    Packet parity = opus(0, 9);
    parity.fec_sequence_number = start;
    parity.fec_buffer = {1};
    push(parity);
  }
  EXPECT_EQ(buffer.fec_packet_count(), 10u);
  EXPECT_EQ(buffer.queued_bytes(), 10u * (10 + 1));
  // Group 0 was evicted: a loss in it can no longer be rebuilt.
  for (std::int32_t s : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}) push(opus(s));
  EXPECT_EQ(drain(), (Seqs{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}));
}

TEST(JitterBufferLimits, RecoveryStateStaysBounded) {
  struct Case {
    const char* name;
    std::int32_t group_size;
    std::size_t max_history;
  };
  // History reaches back two groups, capped at 64 packets.
  const Case cases[] = {{"Groups12", 12, 25}, {"Groups64", 64, 64}};
  for (const auto& c : cases) {
    JitterBuffer buffer(c.group_size);
    buffer.reset(session::Admission::Active, kStreamSession, kGeneration);
    for (std::int32_t s = 0; s < 400; ++s) {
      if (s % c.group_size == 0) {
        Packet parity = opus(s);
        parity.fec_sequence_number = s;
        parity.fec_buffer = {1};
        buffer.push(parity, kGeneration);
      }
      buffer.push(opus(s), kGeneration);
      while (buffer.pop()) {
      }
      EXPECT_LE(buffer.history_count(), c.max_history) << c.name << " at " << s;
      EXPECT_LE(buffer.group_count(), JitterBuffer::kMaxGroups) << c.name << " at " << s;
      EXPECT_LE(buffer.fec_packet_count(), JitterBuffer::kMaxFecPackets) << c.name;
    }
    // The loop above only shows the limit is not passed; this shows it is reached: 2 * 12 + 1 = 25
    // packets for groups of 12, and the cap of 64 where two groups would need more.
    EXPECT_EQ(buffer.history_count(), c.max_history) << c.name;
  }
}

TEST(JitterBufferLimits, GroupSizeOutsideOneTo64Throws) {
  EXPECT_THROW(JitterBuffer(0), std::invalid_argument);
  EXPECT_THROW(JitterBuffer(65), std::invalid_argument);
  EXPECT_NO_THROW(JitterBuffer(64));
}

// ---- Drops counted per reason ----

struct DropCase {
  const char* name;
  session::DropReason reason;
  // Packet 10 is still pending when this runs, so 10 is the next to release and the numbers below
  // count from it.
  std::function<void(JitterBuffer&)> act;  // after a reset to Active and a first packet 10
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

void feed(JitterBuffer& b, Packet p, std::uint64_t generation = kGeneration) {
  b.push(std::move(p), generation);
}

// 9 is behind 10, and 138 is 128 ahead where 127 is the most. For the memory limit, 69 packets of
// 60,000 bytes fit beside packet 10, while the 70th would bring the total to 4,200,004, over
// 4,194,304; all stay within 127 of 10, so no other limit interferes. In the last case the loss is
// counted only while popping, when 11 is given up because 20 is past 16.
const DropCase kDropCases[] = {
    {"AnotherGeneration", session::DropReason::NotThisStream,
     [](JitterBuffer& b) { feed(b, opus(11), kGeneration + 1); }},
    {"AnotherSession", session::DropReason::NotThisStream,
     [](JitterBuffer& b) {
       auto p = opus(11);
       p.session_id = kStreamSession + 1;
       feed(b, std::move(p));
     }},
    {"BehindTheNextToPlay", session::DropReason::Late, [](JitterBuffer& b) { feed(b, opus(9)); }},
    {"MoreThan127Ahead", session::DropReason::TooFarAhead,
     [](JitterBuffer& b) { feed(b, opus(10 + 128)); }},
    {"Over4MiB", session::DropReason::OverMemory,
     [](JitterBuffer& b) {
       for (std::int32_t s = 11; s < 11 + 70; ++s) feed(b, pcm16(s, 60'000));
     }},
    {"AGapGivenUp", session::DropReason::NotRebuilt,
     [](JitterBuffer& b) {
       for (std::int32_t s = 12; s <= 20; ++s) feed(b, opus(s));  // 11 never comes
       while (b.pop()) {
       }
     }},
};

class JitterBufferDrops : public ::testing::TestWithParam<DropCase> {};

TEST_P(JitterBufferDrops, CountsEachRefusalByItsReasonAlone) {
  // Declared before the buffer, which keeps a pointer to it, so it is destroyed after the buffer.
  session::DropCounts drops;
  JitterBuffer buffer(12);
  buffer.count_drops_into(&drops);
  buffer.reset(session::Admission::Active, kStreamSession, kGeneration);
  feed(buffer, opus(10));
  // The accepted first packet must count nothing, so whatever is found later comes from act alone.
  ASSERT_EQ(drops.totals().total(), 0u);
  GetParam().act(buffer);
  const auto totals = drops.totals();
  EXPECT_GE(totals[GetParam().reason], 1u);
  EXPECT_EQ(totals.total(), totals[GetParam().reason]) << "counted under another reason too";
}

INSTANTIATE_TEST_SUITE_P(All, JitterBufferDrops, ::testing::ValuesIn(kDropCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvex_core::voice
