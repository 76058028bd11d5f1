// Holds the hand-written codec to protoc's generated code for the same schema:
// on valid records both write the same bytes and each reads the other's; on
// damaged input whatever our decoder accepts, protoc accepts with the same values.
// (Where they may differ by design, only our rules are tested, in codec_test.)
#include "sonvex-protocol/codec.hpp"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "wire.pb.h"

namespace sonvex_protocol {
namespace {

namespace pb = sonvex::wire;

// Cases per test. The damage test also derives its floor from this: more than 3000 / 20 = 150
// inputs must decode.
constexpr int kCases = 3000;

// Base 0 lets the variable hold decimal or 0x-prefixed hex, so the value SetUp prints can be
// pasted back. Text that doesn't start with a number gives seed 0. With the variable unset the
// seed is fixed, so plain runs repeat the same cases.
std::uint64_t seed() {
  if (const char* text = std::getenv("SONVEX_ORACLE_SEED")) return std::strtoull(text, nullptr, 0);
  return 0x5eed'2101;
}

// ---------------------------------------------------------------------------
// Random valid records, biased towards the values that matter on the wire:
// zero (omitted), one-byte and multi-byte varints, negatives, extremes.

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Uniform over 0 to n - 1. n must be at least 1: with 0, n - 1 wraps round and the whole 64-bit
  // range can come back.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }

  // Draws 3 and 4 both fall to the default, so two values in five are of random width and one in
  // five comes from each named case.
  template <class T>
  T integer() {
    switch (below(5)) {
      case 0:
        return 0;
      case 1:
        // 0 to 127 is what fits in a one-byte varint.
        return T(below(128));
      case 2:
        // For an unsigned T the minimum is 0, so this branch gives another zero; for a signed T it
        // gives the most negative value.
        return below(2) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
      default:
        // Shifting by 0 to 63 varies the number of significant bits, and with it the varint
        // length: a shift of 60 leaves 0 to 15. A plain draw would nearly always be a long varint.
        // The cast keeps the low bits, so a signed T also gets negatives.
        return T(rng_() >> below(64));
    }
  }

  float real() {
    switch (below(4)) {
      case 0:
        return 0.0f;
      case 1:
        // Eighths from 0 to 124.875, which a float holds exactly.
        return float(below(1000)) / 8.0f;
      default: {
        // Any finite or infinite value but -0.0 and NaN, whose handling the unit tests pin.
        float value = 0.0f;
        // A NaN is unequal to itself, so comparing records could fail even after a perfect round
        // trip. -0.0 compares equal to 0.0, which is why the sign bit has to be looked at as well.
        do {
          value = std::bit_cast<float>(std::uint32_t(rng_()));
        } while (std::isnan(value) || (value == 0.0f && std::signbit(value)));
        return value;
      }
    }
  }

  // The size is drawn from 0 to max_size inclusive, so empty buffers turn up too.
  Bytes bytes(std::size_t max_size) {
    Bytes out(below(max_size + 1));
    for (auto& b : out) b = std::uint8_t(rng_());
    return out;
  }

  // max_chars counts code points, not bytes: text(8) can be up to 32 bytes long.
  std::string text(std::size_t max_chars) {
    std::string out;
    const std::size_t chars = below(max_chars + 1);
    for (std::size_t i = 0; i < chars; ++i) append_utf8(out, code_point());
    return out;
  }

 private:
  // Picks the encoded length first, one to four bytes with equal chance. A uniform draw over all
  // code points would make nearly all of them four bytes long.
  std::uint32_t code_point() {
    switch (below(4)) {
      case 0:
        return std::uint32_t(below(0x80));
      case 1:
        return std::uint32_t(0x80 + below(0x800 - 0x80));
      case 2: {
        std::uint32_t cp = 0;
        // D800 to DFFF are surrogates, which have no valid UTF-8 form. Drawing again keeps the
        // text valid, as a protobuf string must be.
        do {
          cp = std::uint32_t(0x800 + below(0x10000 - 0x800));
        } while (cp >= 0xd800 && cp <= 0xdfff);
        return cp;
      }
      default:
        return std::uint32_t(0x10000 + below(0x110000 - 0x10000));
    }
  }

  // The lead byte carries the length mark and the top bits, each following byte six more bits.
  // U+00E9 takes the two-byte branch: 0xe9 >> 6 is 3, giving C3, and 0xe9 & 0x3f is 0x29, giving
  // A9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xc0 | cp >> 6);
      out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += char(0xe0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3f));
      out += char(0x80 | (cp & 0x3f));
    } else {
      out += char(0xf0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3f));
      out += char(0x80 | (cp >> 6 & 0x3f));
      out += char(0x80 | (cp & 0x3f));
    }
  }

  // One engine feeds every draw, so adding, removing or reordering a draw changes all the values
  // after it for the same seed.
  std::mt19937_64 rng_;
};

// Each of the seven members is present or absent independently. All are absent in about 2.5% of
// records (0.4 * 0.7 * 0.6 * 0.6 * 0.6 * 0.7 * 0.6), so the empty record is covered as well.
MessageWrapper random_wrapper(Generator& g) {
  MessageWrapper w;
  if (g.chance(0.6)) {
    AudioPacketMessageOrdered& a = w.audio_packet.emplace();
    a.sequence_number = g.integer<std::int32_t>();
    // One packet in five has no inner message, which must stay distinct from an inner message
    // whose fields are all zero.
    if (g.chance(0.8)) {
      // The initializers in braces are evaluated from left to right, so the draws happen in a
      // fixed order and a seed gives the same record. Function arguments would not promise that.
      a.audio_packet = AudioPacketMessage{.buffer = g.bytes(160),
                                          .sample_rate = g.integer<std::int32_t>(),
                                          .channel_count = g.integer<std::int32_t>(),
                                          .audio_format = g.integer<std::int32_t>(),
                                          .codec = g.integer<std::int32_t>()};
    }
    a.timestamp = g.integer<std::int64_t>();
    a.fec_buffer = g.bytes(40);
    a.fec_sequence_number = g.integer<std::int32_t>();
    a.session_id = g.integer<std::uint64_t>();
    // The count, 0 to 4, is drawn once in the loop header; drawing it in the condition would
    // change the bound on each pass.
    for (std::uint64_t n = g.below(5); n > 0; --n) {
      a.fec_packet_lengths.push_back(g.integer<std::uint32_t>());
    }
  }
  if (g.chance(0.3)) {
    w.connect = ConnectMessage{
        .session_id = g.integer<std::uint64_t>(), .platform = g.text(8), .transport = g.text(4)};
  }
  if (g.chance(0.4)) {
    MuteMessage& m = w.mute.emplace();
    // Gives three states inside a present mute: unset, false and true. An explicit false must not
    // collapse into unset.
    if (g.chance(0.7)) m.is_muted = g.chance(0.5);
  }
  if (g.chance(0.4)) w.ping = PingMessage{g.integer<std::int64_t>()};
  if (g.chance(0.4)) w.pong = PongMessage{g.integer<std::int64_t>()};
  if (g.chance(0.3)) {
    w.plugin_message = PluginMessage{.source = g.text(10),
                                     .target = g.text(10),
                                     .topic = g.text(12),
                                     .payload = g.bytes(64),
                                     .correlation_id = g.integer<std::uint64_t>(),
                                     .is_response = g.chance(0.5),
                                     .error_code = g.integer<std::int32_t>(),
                                     .error_message = g.text(16)};
  }
  if (g.chance(0.4)) {
    w.stats = StatsMessage{.rtt_ms = g.integer<std::int32_t>(),
                           .jitter_ms = g.real(),
                           .packet_loss = g.real(),
                           .latency_ms = g.integer<std::int32_t>()};
  }
  return w;
}

// ---------------------------------------------------------------------------
// Conversions between our records and protoc's.

std::string as_string(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
// A char that is negative on this platform converts modulo 256, so the byte pattern is kept.
Bytes as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Copies presence as well as values, since presence shows in the serialized bytes. Plain fields
// are set even when zero and left to protoc to omit; from_pb is the inverse.
pb::MessageWrapper to_pb(const MessageWrapper& w) {
  pb::MessageWrapper out;
  if (const auto& a = w.audio_packet) {
    // The mutable_ call alone marks the message as present, so one with only default fields is
    // still written, as a tag and a zero length. It must therefore stay inside the check.
    pb::AudioPacketMessageOrdered& o = *out.mutable_audio_packet();
    o.set_sequence_number(a->sequence_number);
    if (const auto& p = a->audio_packet) {
      pb::AudioPacketMessage& q = *o.mutable_audio_packet();
      q.set_buffer(as_string(p->buffer));
      q.set_sample_rate(p->sample_rate);
      q.set_channel_count(p->channel_count);
      q.set_audio_format(p->audio_format);
      q.set_codec(p->codec);
    }
    o.set_timestamp(a->timestamp);
    o.set_fec_buffer(as_string(a->fec_buffer));
    o.set_fec_sequence_number(a->fec_sequence_number);
    o.set_session_id(a->session_id);
    for (std::uint32_t n : a->fec_packet_lengths) o.add_fec_packet_lengths(n);
  }
  if (const auto& c = w.connect) {
    pb::ConnectMessage& o = *out.mutable_connect();
    o.set_session_id(c->session_id);
    o.set_platform(c->platform);
    o.set_transport(c->transport);
  }
  if (const auto& m = w.mute) {
    pb::MuteMessage& o = *out.mutable_mute();
    // Calling the setter with false would make the field present, so an unset value must skip it.
    if (m->is_muted) o.set_is_muted(*m->is_muted);
  }
  if (const auto& p = w.ping) out.mutable_ping()->set_timestamp(p->timestamp);
  if (const auto& p = w.pong) out.mutable_pong()->set_timestamp(p->timestamp);
  if (const auto& p = w.plugin_message) {
    pb::PluginMessage& o = *out.mutable_plugin_message();
    o.set_source(p->source);
    o.set_target(p->target);
    o.set_topic(p->topic);
    o.set_payload(as_string(p->payload));
    o.set_correlation_id(p->correlation_id);
    o.set_is_response(p->is_response);
    o.set_error_code(p->error_code);
    o.set_error_message(p->error_message);
  }
  if (const auto& s = w.stats) {
    pb::StatsMessage& o = *out.mutable_stats();
    o.set_rtt_ms(s->rtt_ms);
    o.set_jitter_ms(s->jitter_ms);
    o.set_packet_loss(s->packet_loss);
    o.set_latency_ms(s->latency_ms);
  }
  return out;
}

// Reading an absent submessage through protoc's getters gives default values, not an error. The
// has_ checks are what keep an absent message apart from an empty one.
MessageWrapper from_pb(const pb::MessageWrapper& w) {
  MessageWrapper out;
  if (w.has_audio_packet()) {
    const pb::AudioPacketMessageOrdered& a = w.audio_packet();
    AudioPacketMessageOrdered& o = out.audio_packet.emplace();
    o.sequence_number = a.sequence_number();
    if (a.has_audio_packet()) {
      const pb::AudioPacketMessage& p = a.audio_packet();
      o.audio_packet = AudioPacketMessage{.buffer = as_bytes(p.buffer()),
                                          .sample_rate = p.sample_rate(),
                                          .channel_count = p.channel_count(),
                                          .audio_format = p.audio_format(),
                                          .codec = p.codec()};
    }
    o.timestamp = a.timestamp();
    o.fec_buffer = as_bytes(a.fec_buffer());
    o.fec_sequence_number = a.fec_sequence_number();
    o.session_id = a.session_id();
    o.fec_packet_lengths.assign(a.fec_packet_lengths().begin(), a.fec_packet_lengths().end());
  }
  if (w.has_connect()) {
    out.connect = ConnectMessage{.session_id = w.connect().session_id(),
                                 .platform = w.connect().platform(),
                                 .transport = w.connect().transport()};
  }
  if (w.has_mute()) {
    MuteMessage& o = out.mute.emplace();
    // is_muted() returns false when the field is unset, so its presence has to be asked for
    // separately.
    if (w.mute().has_is_muted()) o.is_muted = w.mute().is_muted();
  }
  if (w.has_ping()) out.ping = PingMessage{w.ping().timestamp()};
  if (w.has_pong()) out.pong = PongMessage{w.pong().timestamp()};
  if (w.has_plugin_message()) {
    const pb::PluginMessage& p = w.plugin_message();
    out.plugin_message = PluginMessage{.source = p.source(),
                                       .target = p.target(),
                                       .topic = p.topic(),
                                       .payload = as_bytes(p.payload()),
                                       .correlation_id = p.correlation_id(),
                                       .is_response = p.is_response(),
                                       .error_code = p.error_code(),
                                       .error_message = p.error_message()};
  }
  if (w.has_stats()) {
    out.stats = StatsMessage{.rtt_ms = w.stats().rtt_ms(),
                             .jitter_ms = w.stats().jitter_ms(),
                             .packet_loss = w.stats().packet_loss(),
                             .latency_ms = w.stats().latency_ms()};
  }
  return out;
}

// Bytes 0x08 and 0x96 become "08 96". The blank depends on out being empty, so there is none in
// front. Comparing these strings makes a failed assertion readable byte by byte.
std::string to_hex(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

class Oracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // protoc's parser logs every invalid UTF-8 string it refuses.
    google::protobuf::SetLogHandler(nullptr);
  }
  // Runs before each test, so the seed is in the output even if the test crashes later.
  void SetUp() override {
    std::printf("oracle seed %#llx (override with SONVEX_ORACLE_SEED)\n",
                static_cast<unsigned long long>(seed_));
  }
  std::uint64_t seed_ = seed();
};

TEST_F(Oracle, BothWriteTheSameBytesAndReadEachOther) {
  Generator g(seed_);
  for (int i = 0; i < kCases; ++i) {
    const MessageWrapper ours = random_wrapper(g);
    // Names the case in any failure below. The generator carries on from case to case, so reaching
    // case i again means running all the cases before it with the same seed.
    SCOPED_TRACE(fmt::format("seed {:#x} case {}", seed_, i));

    const Bytes our_bytes = ours.encode_to_vec();
    const Bytes their_bytes = as_bytes(to_pb(ours).SerializeAsString());
    // Checked first: once the bytes are known to be equal, a failure further down points to a
    // reader and not to a writer.
    ASSERT_EQ(to_hex(our_bytes), to_hex(their_bytes));

    auto decoded = MessageWrapper::decode(their_bytes);
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    ASSERT_EQ(*decoded, ours);

    pb::MessageWrapper parsed;
    ASSERT_TRUE(parsed.ParseFromString(as_string(our_bytes)));
    ASSERT_EQ(from_pb(parsed), ours);
  }
}

// Damaged encodings: flipped, inserted and dropped bytes, cut-off tails.
Bytes damage(Generator& g, Bytes bytes) {
  // One to three edits, each on the result of the one before. A replaced byte may get its old
  // value back and an insertion may be dropped again, so the result can equal the input.
  for (std::uint64_t edits = 1 + g.below(3); edits > 0; --edits) {
    // An earlier edit may have emptied the buffer, and below(0) is not allowed. Position 0 still
    // works for the insertion and the cut, while the other two edits do nothing then.
    const std::size_t at = bytes.empty() ? 0 : g.below(bytes.size());
    switch (g.below(4)) {
      case 0:
        if (!bytes.empty()) bytes[at] = std::uint8_t(g.below(256));
        break;
      case 1:
        bytes.insert(bytes.begin() + std::ptrdiff_t(at), std::uint8_t(g.below(256)));
        break;
      case 2:
        if (!bytes.empty()) bytes.erase(bytes.begin() + std::ptrdiff_t(at));
        break;
      default:
        // Keeps the first `at` bytes. As `at` is below the size, a non-empty buffer loses at least
        // one byte and may lose them all.
        bytes.resize(at);
        break;
    }
  }
  return bytes;
}

// Checks one direction: input our decoder refuses is passed over, whatever protoc makes of it. The
// seed is moved by one so that this test doesn't start from the same records as the first.
TEST_F(Oracle, WhatWeAcceptProtocAcceptsWithTheSameValues) {
  Generator g(seed_ + 1);
  int accepted = 0;
  for (int i = 0; i < kCases; ++i) {
    const Bytes input = damage(g, random_wrapper(g).encode_to_vec());
    SCOPED_TRACE(fmt::format("seed {:#x} case {} input {}", seed_, i, to_hex(input)));

    auto ours = MessageWrapper::decode(input);
    if (!ours) continue;
    ++accepted;
    pb::MessageWrapper theirs;
    ASSERT_TRUE(theirs.ParseFromString(as_string(input)));
    ASSERT_EQ(from_pb(theirs), *ours);
  }
  std::printf("%d of %d damaged inputs decoded\n", accepted, kCases);
  // Without this floor, a decoder that refused everything would pass, since no comparison would
  // ever run.
  EXPECT_GT(accepted, kCases / 20) << "the damage should leave some inputs decodable";
}

}  // namespace
}  // namespace sonvex_protocol
