#pragma once
// The records exchanged with the phone: plain values, so that the headers that
// pass them around need not see the wire codec (codec.hpp) that reads and
// writes them.
//
// Thread: any; records are plain values owned by whoever holds them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonvex_protocol {

using Bytes = std::vector<std::uint8_t>;

// The encoded audio and its format.
struct AudioPacketMessage {
  Bytes buffer{};                  // 1: one Opus packet, or interleaved PCM
  std::int32_t sample_rate = 0;    // 2: samples per second of buffer
  std::int32_t channel_count = 0;  // 3: interleaved channels
  // 4: PCM sample format when codec is not 1: 2 s16le, 3 u8, 4 f32, 6 s24le packed.
  std::int32_t audio_format = 0;
  std::int32_t codec = 0;  // 5: 1 is Opus; anything else is PCM in audio_format

  bool operator==(const AudioPacketMessage&) const = default;
};

// One audio packet of a stream with its ordering and recovery data.
struct AudioPacketMessageOrdered {
  std::int32_t sequence_number = 0;                  // 1
  std::optional<AudioPacketMessage> audio_packet{};  // 2
  std::int64_t timestamp = 0;                        // 3: phone's send time, ms since the epoch
  Bytes fec_buffer{};                                // 4: forward-error-correction data
  std::int32_t fec_sequence_number = 0;              // 5
  std::uint64_t session_id = 0;                      // 6: the phone's stream
  std::vector<std::uint32_t> fec_packet_lengths{};   // 7: written packed, read either way

  bool operator==(const AudioPacketMessageOrdered&) const = default;
};

// The phone introduces itself in its first control frame.
struct ConnectMessage {
  std::uint64_t session_id = 0;  // 1
  std::string platform{};        // 2: "android" or "ios"; anything else is unknown
  std::string transport{};       // 3: e.g. "tcp"

  bool operator==(const ConnectMessage&) const = default;
};

struct MuteMessage {
  // 1: explicit presence; written whenever set, false included.
  std::optional<bool> is_muted{};

  bool operator==(const MuteMessage&) const = default;
};

struct PingMessage {
  std::int64_t timestamp = 0;  // 1: sender's clock, ms since the epoch

  bool operator==(const PingMessage&) const = default;
};

struct PongMessage {
  std::int64_t timestamp = 0;  // 1: the timestamp of the ping being answered

  bool operator==(const PongMessage&) const = default;
};

// A plugin bus message crossing to or from the phone.
struct PluginMessage {
  std::string source{};              // 1
  std::string target{};              // 2
  std::string topic{};               // 3
  Bytes payload{};                   // 4
  std::uint64_t correlation_id = 0;  // 5: pairs a response with its request
  bool is_response = false;          // 6
  std::int32_t error_code = 0;       // 7
  std::string error_message{};       // 8

  bool operator==(const PluginMessage&) const = default;
};

// The PC's view of the stream, sent to the phone.
struct StatsMessage {
  std::int32_t rtt_ms = 0;      // 1
  float jitter_ms = 0.0f;       // 2 (fixed32)
  float packet_loss = 0.0f;     // 3 (fixed32): a fraction, 0 to 1
  std::int32_t latency_ms = 0;  // 4

  bool operator==(const StatsMessage&) const = default;
};

struct DecodeError;

// The envelope. Every field is independent (not a one-of) and may be present in
// any combination; field number 4 is not used.
struct MessageWrapper {
  std::optional<AudioPacketMessageOrdered> audio_packet{};  // 1
  std::optional<ConnectMessage> connect{};                  // 2
  std::optional<MuteMessage> mute{};                        // 3
  std::optional<PingMessage> ping{};                        // 5
  std::optional<PongMessage> pong{};                        // 6
  std::optional<PluginMessage> plugin_message{};            // 7
  std::optional<StatsMessage> stats{};                      // 8

  bool operator==(const MessageWrapper&) const = default;

  // Decodes one whole payload (no length prefix). Reads the input in place and
  // allocates only for the bytes, string and repeated fields it fills. Any error
  // rejects the whole payload; nothing partial is returned. Unknown fields are
  // skipped and not kept.
  [[nodiscard]] static std::expected<MessageWrapper, DecodeError> decode(
      std::span<const std::uint8_t> payload);

  // Exact length of encode_to_vec()'s result.
  [[nodiscard]] std::size_t encoded_len() const;
  // The encoding as a new byte list, allocated once at its exact size.
  [[nodiscard]] Bytes encode_to_vec() const;
  // Appends the encoding to out (growing it at most once), so a caller can put a
  // header in front without a second buffer.
  void encode_append(Bytes& out) const;
};

}  // namespace sonvex_protocol
