#pragma once
// The Protocol Buffers (proto3) wire codec of the records in messages.hpp, and
// its decode errors. One encoded MessageWrapper is the payload of every TCP
// control frame and of every UDP audio datagram; framing is the transports'
// business.
//
// Why our own codec: the receivers need a decode error that names message and
// field, a known field sent with the wrong wire type must be refused rather than
// kept as an unknown one, unknown fields must be dropped, and a float -0.0 must
// not be written. oracle/wire.proto describes the same schema for protoc, which
// the oracle tests hold this codec to.
//
// Thread: any; records are plain values owned by whoever holds them.
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-protocol/messages.hpp"

namespace sonvex_protocol {

enum class DecodeErrorCode {
  Truncated,          // a varint, fixed value or length runs past the end
  VarintTooLong,      // a varint longer than 64 bits
  KeyTooLarge,        // a key above 2^32 - 1
  FieldNumberZero,    // a key with field number 0
  UndefinedWireType,  // wire type 6 or 7
  WrongWireType,      // a known field with a wire type other than its own
  InvalidUtf8,        // a string field that is not valid UTF-8
  UnmatchedEndGroup,  // an end-group key without its start
  TooDeep,            // nesting beyond the limit
};

// Where and why a decode failed. The names are static texts.
struct DecodeError {
  // One step from an outer message into the nested message that failed.
  struct Step {
    std::string_view message_name;  // e.g. "MessageWrapper"
    std::string_view field_name;    // e.g. "audio_packet"

    bool operator==(const Step&) const = default;
  };
  static constexpr std::size_t kMaxSteps = 2;  // the schema nests three messages deep

  DecodeErrorCode code = DecodeErrorCode::Truncated;
  // The message being read, e.g. "AudioPacketMessageOrdered", and its field,
  // e.g. "sequence_number"; the field name is empty for a field number the
  // message does not have, and the number 0 when no key could be read.
  std::string_view message_name;
  std::string_view field_name;
  std::uint32_t field_number = 0;
  // WrongWireType and UndefinedWireType: the wire type found.
  std::uint8_t wire_type = 0;
  // WrongWireType: bit w set when wire type w would have been accepted.
  std::uint8_t accepted_wire_types = 0;
  std::array<Step, kMaxSteps> outer{};  // outermost first
  std::uint8_t outer_count = 0;

  bool operator==(const DecodeError&) const = default;

  [[nodiscard]] std::span<const Step> path() const { return {outer.data(), outer_count}; }
};

// The error as one line, for example
// "AudioPacketMessageOrdered.sequence_number: wire type 5 where 0 is expected
//  (in MessageWrapper.audio_packet)".
[[nodiscard]] std::string to_string(const DecodeError& error);

}  // namespace sonvex_protocol

template <>
struct fmt::formatter<sonvex_protocol::DecodeError> : fmt::formatter<std::string_view> {
  auto format(const sonvex_protocol::DecodeError& error, format_context& ctx) const
      -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(sonvex_protocol::to_string(error), ctx);
  }
};
