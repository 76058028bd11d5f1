/*
 * Puts one stream's packets back in sequence order, fills gaps from XOR parity and hands them out
 * one at a time. push() checks that a packet belongs to the stream and files it as parity or plain
 * audio; pop() first waits for enough audio, then releases, rebuilds or gives up the next number.
 * Released packets are folded into their group's running XOR, or into history for parity that
 * comes later, because a rebuild needs members that have left pending_. queued_bytes_ covers
 * waiting packets and kept_bytes_ covers history and sums, so code that adds or removes an entry
 * must adjust the matching total.
 */
#include "sonvex-core/voice/jitter_buffer.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>
#include <utility>

namespace sonvex_core::voice {
namespace {

constexpr std::int32_t kOpusCodec = 1;
// Stands in when a packet's length cannot be told. It is above zero, so such packets still bring
// hold_is_over() closer to its limit.
constexpr std::int64_t kUnknownDurationUs = 7000;
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// The sum is made in 64 bits, where two 32-bit values cannot overflow, then clamped: the largest
// value plus 4 stays the largest value instead of turning negative.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, kI32Min, kI32Max));
}

std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  const std::int64_t difference = std::int64_t{a} - b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(difference, kI32Min, kI32Max));
}

// Tests before adding, because an unsigned sum would wrap to a small number and slip under the
// byte limits.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Bytes past the shorter buffer are left alone, which equals XOR with zeros. A longer source loses
// its tail, so absorb_into_group() grows the sum first.
void xor_into(sonvex_protocol::Bytes& target, const sonvex_protocol::Bytes& source) {
  const std::size_t n = std::min(target.size(), source.size());
  for (std::size_t i = 0; i < n; ++i) target[i] ^= source[i];
}

// Reads the duration from the packet header without decoding. A first byte of 0xfc means one frame
// of 960 samples; at a rate of 24000 that is 960 × 24000 / 48000 = 480 samples, or 20000 µs.
std::int64_t opus_duration_us(const sonvex_protocol::AudioPacketMessage& audio) {
  const auto& payload = audio.buffer;
  if (payload.empty()) return kUnknownDurationUs;
  const std::uint8_t toc = payload[0];
  const std::size_t config_bits = (toc >> 3) & 3;
  std::int64_t frame_samples_48k = 0;  // per frame, at 48 kHz
  // The top five bits of the first byte give mode and frame length: values below 96 are SILK, 96
  // to 127 hybrid, and 128 up CELT. Each mode has its own table of lengths.
  if (toc < 96) {
    constexpr std::int64_t kSilk[] = {480, 960, 1920, 2880};
    frame_samples_48k = kSilk[config_bits];
  } else if (toc >= 128) {
    constexpr std::int64_t kCelt[] = {120, 240, 480, 960};
    frame_samples_48k = kCelt[config_bits];
  } else {
    constexpr std::int64_t kHybrid[] = {480, 960};
    frame_samples_48k = kHybrid[config_bits & 1];
  }
  std::int64_t frames = 0;
  // The low two bits say how many frames follow: one, two (of equal or differing size), or a count
  // in the low six bits of the second byte.
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      if (payload.size() == 1) return kUnknownDurationUs;
      frames = payload[1] & 0x3f;
      break;
  }
  const std::int64_t samples = frame_samples_48k * audio.sample_rate * frames / 48000;
  // A frame count of 0 in the second byte ends up here.
  if (samples == 0) return kUnknownDurationUs;
  return samples * 1'000'000 / audio.sample_rate;
}

std::int64_t pcm_duration_us(const sonvex_protocol::AudioPacketMessage& audio) {
  std::int64_t bytes_per_sample = 0;
  switch (audio.audio_format) {
    case 2:
      bytes_per_sample = 2;
      break;
    case 3:
      bytes_per_sample = 1;
      break;
    case 4:
      bytes_per_sample = 4;
      break;
    case 6:
      bytes_per_sample = 3;
      break;
    default:
      return kUnknownDurationUs;
  }
  // The shape check keeps channel counts of 0 or less out; they would divide by 0.
  if (audio.channel_count <= 0) return kUnknownDurationUs;
  // 1920 bytes of 16-bit stereo are 1920 / (2 × 2) = 480 frames, which last 10000 µs at 48 kHz.
  const std::int64_t frames =
      static_cast<std::int64_t>(audio.buffer.size()) / (bytes_per_sample * audio.channel_count);
  if (frames == 0) return kUnknownDurationUs;
  return frames * 1'000'000 / audio.sample_rate;
}

}  // namespace

std::int64_t packet_duration_us(const Packet& packet) noexcept {
  // Both helpers divide by the sample rate, so a rate of 0 or less must be stopped here.
  if (!packet.audio_packet || packet.audio_packet->sample_rate <= 0) return kUnknownDurationUs;
  const auto& audio = *packet.audio_packet;
  return audio.codec == kOpusCodec ? opus_duration_us(audio) : pcm_duration_us(audio);
}

JitterBuffer::JitterBuffer(std::int32_t group_size) : group_size_(group_size) {
  // Group members are kept as bits of one 64-bit word.
  if (group_size < 1 || group_size > 64) {
    throw std::invalid_argument("jitter buffer group size must lie in 1 to 64");
  }
  // The pool takes a stream's worth of map nodes now (it keeps what the maps give back),
  // so a stream's first packets find them.
  for (std::size_t i = 0; i < kMaxPending + kMaxHistory + kMaxFecPackets + 2; ++i) {
    pending_.emplace(static_cast<std::int32_t>(i), Packet{});
  }
  for (std::size_t i = 0; i < kMaxGroups + 1; ++i) {
    groups_.emplace(static_cast<std::int32_t>(i), FecGroup{});
  }
  pending_.clear();
  groups_.clear();
  // One more than the history holds: add_history takes one before it drops the oldest.
  spare_history_.resize(kMaxHistory + 1);
  // The payload buffers are reserved now so that release() can copy payloads of up to
  // kSpareHistoryBytes into the history without growing them.
  for (auto& spare : spare_history_) {
    spare.audio_packet.emplace();
    spare.audio_packet->buffer.reserve(kSpareHistoryBytes);
  }
}

void JitterBuffer::reset(session::Admission admission, std::uint64_t session_id,
                         std::uint64_t generation) {
  clear();
  admission_ = admission;
  session_id_ = session_id;
  generation_ = generation;
  // Kept apart from admission_, which the first accepted packet turns from Reserved to Active; the
  // way parity is recognised must not change in mid-stream.
  fec_by_sequence_ = admission == session::Admission::Reserved;
}

// Admission, session and generation stay. History leaves through erase_history() so its buffers
// return to the spares. With started_ false, the next plain packet sets the starting sequence
// number again.
void JitterBuffer::clear() {
  pending_.clear();
  fec_packets_.clear();
  while (!history_.empty()) erase_history(history_.begin());
  groups_.clear();
  queued_bytes_ = 0;
  kept_bytes_ = 0;
  next_sequence_ = 0;
  started_ = false;
  prebuffered_ = false;
}

void JitterBuffer::push(Packet packet, std::uint64_t generation) {
  if (generation != generation_ || packet.sequence_number < 0 ||
      admission_ == session::Admission::Free) {
    return drop(session::DropReason::NotThisStream);
  }
  if (admission_ == session::Admission::Reserved) {
    // A reserved stream takes its session id from the first packet it accepts, so only a packet
    // near a stream's start may set it: sequence 4 can, 5 cannot. From then on the session id must
    // match.
    if (packet.sequence_number > 4 || packet.fec_sequence_number > 0) {
      return drop(session::DropReason::NotThisStream);
    }
    admission_ = session::Admission::Active;
    session_id_ = packet.session_id;
  } else if (packet.session_id != session_id_) {
    return drop(session::DropReason::NotThisStream);
  }
  if (is_fec_packet(packet)) {
    push_fec(std::move(packet));
  } else {
    push_plain(std::move(packet));
  }
}

bool JitterBuffer::is_fec_packet(const Packet& packet) const noexcept {
  if (!fec_by_sequence_) return !packet.fec_buffer.empty();
  // A positive value names the group's first sequence number and marks parity by itself. Zero does
  // not settle it, so the packet's own number must also equal the group size: with groups of 4,
  // number 4 with a zero is the parity of packets 0 to 3.
  return packet.fec_sequence_number > 0 ||
         (packet.fec_sequence_number == 0 && packet.sequence_number == group_size_);
}

// The end is exclusive: a group of 4 starting at 8 covers 8 to 11 and ends at 12.
std::int32_t JitterBuffer::group_end(std::int32_t start) const noexcept {
  return saturating_add(start, group_size_);
}

void JitterBuffer::push_fec(Packet packet) {
  const std::int32_t start = packet.fec_sequence_number;
  const std::uint64_t size = session::packet_byte_count(packet);
  const auto existing = fec_packets_.find(start);
  const std::uint64_t replaced =
      existing == fec_packets_.end() ? 0 : session::packet_byte_count(existing->second);
  // The bytes of a packet being replaced come off first, so a second copy is not counted twice.
  // Nothing has been changed yet if the limit refuses the packet.
  const std::uint64_t total = saturating_add(saturating_sub(queued_bytes_, replaced), size);
  if (total > kMaxQueuedBytes) return drop(session::DropReason::OverMemory);
  if (existing == fec_packets_.end()) {
    fec_packets_.emplace(start, std::move(packet));
  } else {
    existing->second = std::move(packet);
  }
  queued_bytes_ = total;

  // The parity may come after some of its group was released: fold those in.
  if (const auto group = groups_.find(start); group != groups_.end()) erase_group(group);
  // The old sum was dropped above, so the group is built anew from the members the history still
  // holds.
  const auto end = history_.lower_bound(group_end(start));
  for (auto it = history_.lower_bound(start); it != end; ++it) absorb_into_group(start, it->second);
  trim();

  // The lowest start goes first, which can be the packet just added.
  while (fec_packets_.size() > kMaxFecPackets) {
    const auto oldest = fec_packets_.begin();
    queued_bytes_ = saturating_sub(queued_bytes_, session::packet_byte_count(oldest->second));
    fec_packets_.erase(oldest);
  }
}

void JitterBuffer::push_plain(Packet packet) {
  const std::int32_t sequence = packet.sequence_number;
  // The first plain packet sets where the stream begins; lower numbers that arrive after it count
  // as late.
  if (!started_) {
    next_sequence_ = sequence;
    started_ = true;
  }
  if (sequence < next_sequence_) return drop(session::DropReason::Late);
  if (sequence > saturating_add(next_sequence_, kMaxAhead)) {
    return drop(session::DropReason::TooFarAhead);
  }
  const auto existing = pending_.find(sequence);
  // A full buffer still takes another copy of a number it already holds, since that needs no new
  // place.
  if (existing == pending_.end() && pending_.size() >= kMaxPending) {
    return drop(session::DropReason::BufferFull);
  }
  const std::uint64_t replaced =
      existing == pending_.end() ? 0 : session::packet_byte_count(existing->second);
  const std::uint64_t total =
      saturating_add(saturating_sub(queued_bytes_, replaced), session::packet_byte_count(packet));
  if (total > kMaxQueuedBytes) return drop(session::DropReason::OverMemory);
  if (existing == pending_.end()) {
    pending_.emplace(sequence, std::move(packet));
  } else {
    existing->second = std::move(packet);  // the newer copy wins
  }
  queued_bytes_ = total;
}

// Adds up only the packets present, so a gap in the sequence contributes no time.
bool JitterBuffer::hold_is_over() const noexcept {
  // With every place taken nothing more can enter, so waiting for more audio
  // would stall the stream for good (tiny PCM packets).
  if (pending_.size() >= kMaxPending) return true;
  std::int64_t total_us = 0;
  for (const auto& [sequence, packet] : pending_) {
    total_us += packet_duration_us(packet);
    if (total_us >= kHoldUs) return true;
  }
  return false;
}

std::optional<Packet> JitterBuffer::pop() {
  if (!started_) return std::nullopt;
  // prebuffered_ stays set until clear(), so running empty later does not start the hold again.
  if (!prebuffered_) {
    if (pending_.empty() || !hold_is_over()) return std::nullopt;
    prebuffered_ = true;
  }

  std::int32_t v = next_sequence_;
  if (const auto it = pending_.find(v); it != pending_.end()) return release(it);
  for (;;) {
    // The next number is missing, and the wait for it lasts until the newest waiting packet is far
    // enough ahead. If kGiveUpAfter were 3 and 10 were missing, a waiting 12 would keep the wait
    // going and 13 would end it.
    if (pending_.empty() || pending_.rbegin()->first < saturating_add(v, kGiveUpAfter)) {
      next_sequence_ = v;
      return std::nullopt;
    }
    // A rebuilt packet goes straight to the caller and not through release(), so it enters neither
    // the history nor a group sum.
    if (auto rebuilt = recover(v)) {
      next_sequence_ = saturating_add(v, 1);
      return rebuilt;
    }
    drop(session::DropReason::NotRebuilt);
    v = saturating_add(v, 1);
    // Moving on makes a copy of the lost packet that arrives after this count as late.
    next_sequence_ = v;
    if (const auto it = pending_.find(v); it != pending_.end()) return release(it);
  }
}

// XOR of the parity with all other members leaves the missing one. With a group of 4 starting at 8
// and 10 missing, 8 and 9 may already be in the group sum and 11 must be waiting in pending_: 2 +
// 1 = 3 members, just enough. Nothing is removed or changed, so a failed attempt costs no stored
// data.
std::optional<Packet> JitterBuffer::recover(std::int32_t v) const {
  const auto fec = std::find_if(fec_packets_.begin(), fec_packets_.end(), [&](const auto& entry) {
    return entry.first <= v && v < group_end(entry.first);
  });
  if (fec == fec_packets_.end() || !fec->second.audio_packet) return std::nullopt;
  const std::int32_t start = fec->first;
  const Packet& parity_packet = fec->second;

  sonvex_protocol::Bytes parity = parity_packet.audio_packet->buffer;
  std::int32_t count = 0;
  std::uint64_t members = 0;
  std::optional<StreamParams> params;
  if (const auto group = groups_.find(start); group != groups_.end()) {
    xor_into(parity, group->second.xor_sum);
    members = group->second.members;
    count = std::popcount(members);
    params = group->second.params;
  }
  const std::int64_t end = group_end(start);
  for (std::int64_t c = start; c < end; ++c) {
    // Members already in the sum must be skipped, because a second XOR would cancel them out
    // again.
    if ((members >> (c - start) & 1) != 0 || c == v) continue;
    const auto it = pending_.find(static_cast<std::int32_t>(c));
    // A second missing member makes the rebuild impossible, as one parity can restore only one
    // packet.
    if (it == pending_.end() || !it->second.audio_packet) return std::nullopt;
    const auto& audio = *it->second.audio_packet;
    xor_into(parity, audio.buffer);
    ++count;
    // Without a group sum, the first waiting member supplies the format, and its timestamp too:
    // the lost packet's own timestamp is not restored.
    if (!params) {
      params = StreamParams{audio.sample_rate, audio.channel_count,  audio.audio_format,
                            audio.codec,       it->second.timestamp, it->second.session_id};
    }
  }
  // The count falls short when group_end() was cut off at the largest number. A group of 1 has no
  // other member to take the format from, so it is never rebuilt.
  if (count != group_size_ - 1 || !params) return std::nullopt;

  std::size_t length = parity.size();
  // Shorter payloads count as padded with zeros in the parity, so the listed length cuts the
  // padding off. With no list, the rebuilt payload keeps the parity's full size.
  if (const auto& lengths = parity_packet.fec_packet_lengths; !lengths.empty()) {
    if (lengths.size() != static_cast<std::size_t>(group_size_)) return std::nullopt;
    length = lengths[static_cast<std::size_t>(v - start)];
    if (parity.size() < length) return std::nullopt;
  }
  parity.resize(length);

  Packet rebuilt;
  rebuilt.sequence_number = v;
  // Zero or more could name a parity group, so -1 makes it read as plain audio.
  rebuilt.fec_sequence_number = -1;
  rebuilt.timestamp = params->timestamp;
  rebuilt.session_id = params->session_id;
  rebuilt.audio_packet = sonvex_protocol::AudioPacketMessage{std::move(parity), params->sample_rate,
                                                             params->channel_count,
                                                             params->audio_format, params->codec};
  return rebuilt;
}

Packet JitterBuffer::release(PacketMap::iterator it) {
  // Copied before the erase below, which ends the life of the map entry.
  const std::int32_t v = it->first;
  Packet packet = std::move(it->second);
  pending_.erase(it);
  queued_bytes_ = saturating_sub(queued_bytes_, session::packet_byte_count(packet));

  if (packet.audio_packet) {
    add_history(v, packet);
    // Only groups whose parity is already here keep a running sum. For parity that comes later,
    // push_fec() builds the sum from the history.
    for (const auto& [start, fec] : fec_packets_) {
      if (start <= v && v < group_end(start)) absorb_into_group(start, packet);
    }
    trim();
  }

  // Recovery never reaches back more than two groups.
  const std::int32_t threshold = saturating_sub(v, 2 * group_size_);
  while (!history_.empty() && history_.begin()->first < threshold) erase_history(history_.begin());
  // The successor is taken first because erasing invalidates the iterator. With groups of 4 and
  // packet 20 released, the threshold is 12: a group starting at 7 ends at 11 and goes, one
  // starting at 8 ends at 12 and stays.
  for (auto group = groups_.begin(); group != groups_.end();) {
    const auto next = std::next(group);
    if (group_end(group->first) < threshold) erase_group(group);
    group = next;
  }
  trim();

  // One more would overflow the 32-bit sequence number.
  if (v == kI32Max) {
    clear();  // the stream starts over with the next packet
  } else {
    next_sequence_ = v + 1;
  }
  return packet;
}

void JitterBuffer::add_history(std::int32_t sequence, const Packet& packet) {
  // Erasing an old copy takes its bytes off the total; emplace() alone would keep the old entry
  // while the new bytes were counted.
  if (const auto old = history_.find(sequence); old != history_.end()) erase_history(old);
  kept_bytes_ = saturating_add(kept_bytes_, session::packet_byte_count(packet));
  // Copied into the buffers of a packet that left the history: packets no larger then
  // need no new memory.
  Packet kept;
  if (!spare_history_.empty()) {
    kept = std::move(spare_history_.back());
    spare_history_.pop_back();
  }
  kept = packet;
  history_.emplace(sequence, std::move(kept));
}

void JitterBuffer::erase_history(PacketMap::iterator it) {
  kept_bytes_ = saturating_sub(kept_bytes_, session::packet_byte_count(it->second));
  // Staying within the capacity means push_back() never allocates here; beyond it, the packet is
  // freed with its map entry.
  if (spare_history_.size() < spare_history_.capacity()) {
    spare_history_.push_back(std::move(it->second));
  }
  history_.erase(it);
}

void JitterBuffer::erase_group(GroupMap::iterator it) {
  // The size has to be read before the move on the next line empties the sum.
  kept_bytes_ = saturating_sub(kept_bytes_, it->second.xor_sum.size());
  spare_xor_sum_ = std::move(it->second.xor_sum);
  groups_.erase(it);
}

void JitterBuffer::absorb_into_group(std::int32_t start, const Packet& packet) {
  const std::int64_t offset = std::int64_t{packet.sequence_number} - start;
  if (!packet.audio_packet || offset < 0 || offset >= group_size_) return;
  const auto& payload = packet.audio_packet->buffer;
  auto [it, created] = groups_.try_emplace(start);
  FecGroup& group = it->second;
  if (created) {
    const auto& audio = *packet.audio_packet;
    group.xor_sum = std::move(spare_xor_sum_);
    group.xor_sum.assign(payload.size(), 0);
    group.params = StreamParams{audio.sample_rate, audio.channel_count, audio.audio_format,
                                audio.codec,       packet.timestamp,    packet.session_id};
    kept_bytes_ = saturating_add(kept_bytes_, payload.size());
  }
  const std::uint64_t bit = std::uint64_t{1} << offset;
  // Each member may enter once: folding the same payload in twice would cancel it, while the group
  // still counted it as present.
  if ((group.members & bit) != 0) return;
  group.members |= bit;
  // The sum grows to the longest payload, with zeros for the shorter ones: after 3 bytes and then
  // 5, it holds 5 and the total rises by 2.
  if (group.xor_sum.size() < payload.size()) {
    kept_bytes_ = saturating_add(kept_bytes_, payload.size() - group.xor_sum.size());
    group.xor_sum.resize(payload.size(), 0);
  }
  xor_into(group.xor_sum, payload);
}

// Groups are limited by number, history by number and by bytes. The byte limit covers kept_bytes_
// alone; queued_bytes_ is held to the same figure separately when packets are pushed.
void JitterBuffer::trim() {
  while (groups_.size() > kMaxGroups) erase_group(groups_.begin());
  while (!history_.empty() && (history_.size() > kMaxHistory || kept_bytes_ > kMaxQueuedBytes)) {
    erase_history(history_.begin());
  }
}

}  // namespace sonvex_core::voice
