// The jitter buffer under a script of stream markers, packets and pops. The packets
// pass the transports' shape check first, as on every road, but their numbers, FEC
// data and sessions are the script's. The buffer's stated bounds hold after every
// step, and a stream releases its sequence numbers in rising order.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-core/session/reservation.hpp"
#include "sonvex-core/voice/jitter_buffer.hpp"

namespace {

using sonvex_core::session::Admission;
using sonvex_core::voice::JitterBuffer;
using sonvex_core::voice::Packet;
using sonvex_protocol::AudioPacketMessage;
using sonvex_protocol::Bytes;

// Four entries, so the two shape bits that pick one can't index past the end.
constexpr std::int32_t kFormats[] = {2, 3, 4, 6};
constexpr std::int32_t kRates[] = {8000, 16000, 44100, 48000, 192000};

// Sequence numbers wrap in the script, as a peer may send any.
std::int32_t step_from(std::int32_t base, std::int32_t delta) {
  // Adding as unsigned wraps modulo 2^32, where signed overflow would be undefined: 2147483647
  // plus 1 gives -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) +
                                   static_cast<std::uint32_t>(delta));
}

// The bits of the first byte choose how each part is made. A shape of 0 gives a sequence number
// near base, session 7, codec 0, format 2, one channel, a one-byte length and no FEC data. Reads
// happen in statement order, so moving one changes what existing inputs mean.
Packet make_packet(sonvex_fuzz::FuzzInput& in, std::int32_t base) {
  Packet packet;
  const std::uint8_t shape = in.take<std::uint8_t>();
  // Either any 32-bit number or base moved by a signed byte, -128 to 127, which yields duplicates,
  // gaps and late packets close to the current position.
  packet.sequence_number = (shape & 1)
                               ? in.take<std::int32_t>()
                               : step_from(base, static_cast<std::int8_t>(in.take<std::uint8_t>()));
  packet.session_id = (shape & 2) ? in.take<std::uint8_t>() : 7;
  packet.timestamp = in.take<std::int16_t>();
  AudioPacketMessage audio;
  audio.codec = (shape & 4) ? 1 : 0;
  audio.audio_format = kFormats[(shape >> 3) & 3];
  audio.channel_count = 1 + ((shape >> 5) & 1);
  audio.sample_rate = kRates[in.take_below(5)];
  // The length and the leading bytes are read separately: a few input bytes can make a zero-filled
  // buffer of up to 65535 bytes. Bytes of head beyond the length are dropped.
  const std::size_t length = (shape & 0x40) ? in.take<std::uint16_t>() : in.take<std::uint8_t>();
  auto head = in.take_sized();
  audio.buffer.assign(length, 0);
  for (std::size_t i = 0; i < head.size() && i < length; ++i) audio.buffer[i] = head[i];
  packet.audio_packet = std::move(audio);
  if (shape & 0x80) {
    packet.fec_sequence_number =
        (in.take_bool()) ? in.take<std::int32_t>()
                         : step_from(base, static_cast<std::int8_t>(in.take<std::uint8_t>()));
    // The remainder keeps the FEC data between 0 and 1399 bytes, all filled with one value.
    const std::size_t fec = in.take<std::uint16_t>() % 1400;
    packet.fec_buffer.assign(fec, in.take<std::uint8_t>());
    if (in.take_bool()) {
      // Twelve lengths whatever the group size is, so the list may disagree with both the group
      // and the FEC buffer.
      for (int i = 0; i < 12; ++i)
        packet.fec_packet_lengths.push_back(in.take<std::uint16_t>() % 1400);
    }
  }
  return packet;
}

void check_bounds(const JitterBuffer& buffer) {
  SONVEX_FUZZ_CHECK(buffer.pending_count() <= JitterBuffer::kMaxPending);
  SONVEX_FUZZ_CHECK(buffer.fec_packet_count() <= JitterBuffer::kMaxFecPackets);
  SONVEX_FUZZ_CHECK(buffer.history_count() <= JitterBuffer::kMaxHistory);
  SONVEX_FUZZ_CHECK(buffer.group_count() <= JitterBuffer::kMaxGroups);
  SONVEX_FUZZ_CHECK(buffer.queued_bytes() <= JitterBuffer::kMaxQueuedBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sonvex_fuzz::FuzzInput in(data, size);
  // Gives 1 to 64, so the group size is never zero.
  const std::int32_t group_size = 1 + static_cast<std::int32_t>(in.take_below(64));
  JitterBuffer buffer(group_size);
  std::uint64_t generation = 1;
  // The last number popped from the current stream; empty while no order applies yet.
  std::optional<std::int32_t> last_released;
  std::int32_t base = 0;
  // Each step takes at least one byte, and the cap bounds the time a long input can use.
  for (int step = 0; step < 4096 && !in.empty(); ++step) {
    switch (in.take<std::uint8_t>() % 8) {
      case 0: {
        const auto admission = static_cast<Admission>(in.take_below(3));
        generation = in.take<std::uint8_t>();
        // Session 7 is also what make_packet uses by default, so half of the choices match the
        // common packets.
        buffer.reset(admission, in.take_bool() ? 7 : in.take<std::uint8_t>(), generation);
        // A new stream may start at a lower number, so the order check has to forget the old one.
        last_released.reset();
        break;
      }
      case 1:
        buffer.clear();
        last_released.reset();
        break;
      case 2:
        base = in.take<std::int32_t>();
        break;
      default: {
        Packet packet = make_packet(in, base);
        // Moves on even when the packet is refused below. With base at 11 after packet 10, a delta
        // of 0 makes the next in order and -1 a duplicate.
        base = step_from(packet.sequence_number, 1);
        if (!sonvex_core::session::is_valid_audio_packet(packet)) break;
        // A draw of 0 out of 8 sends a generation that differs from the current one. Exhausted
        // input also reads as 0 and takes this path.
        const std::uint64_t gen = in.take_below(8) == 0 ? generation + 1 : generation;
        buffer.push(std::move(packet), gen);
        // Drains whatever the push made ready before the next step. The comparison is strict, so a
        // number released twice fails as well.
        while (auto next = buffer.pop()) {
          if (last_released) SONVEX_FUZZ_CHECK(next->sequence_number > *last_released);
          last_released = next->sequence_number;
          // After the last sequence number the stream starts over with the next packet.
          if (*last_released == std::numeric_limits<std::int32_t>::max()) last_released.reset();
          SONVEX_FUZZ_CHECK(next->audio_packet.has_value());
        }
        break;
      }
    }
    // The breaks above leave only the switch, so the bounds are also checked after a reset, a
    // clear or a refused packet.
    check_bounds(buffer);
  }
  return 0;
}
