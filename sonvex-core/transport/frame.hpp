#pragma once
// Control frames of the phone's TCP connection: the four bytes "Sonv", a
// big-endian 32-bit payload length of at most 1 MiB, then exactly one encoded
// MessageWrapper. Frames follow each other back to back in both directions.
//
// Pure functions over bytes; the socket side (read_frame, the control writer)
// is in tcp.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "sonvex-core/transport/io_error.hpp"
#include "sonvex-protocol/framing.hpp"
#include "sonvex-protocol/messages.hpp"

namespace sonvex_core::transport {

using sonvex_protocol::kFrameMagic;
using sonvex_protocol::kMaxFramePayload;
inline constexpr std::size_t kFrameHeaderSize = sonvex_protocol::kFramingHeaderSize;

using FrameHeader = std::array<std::uint8_t, kFrameHeaderSize>;

// The payload length (0 to kMaxFramePayload) of a valid header. Checked in this
// order: magic ("invalid packet magic"), top bit ("negative payload length"),
// limit ("payload length exceeds limit"); all InvalidData.
[[nodiscard]] std::expected<std::uint32_t, IoError> check_frame_header(const FrameHeader& header);

// A decode failure of a frame's payload, as the reader reports it.
[[nodiscard]] std::expected<sonvex_protocol::MessageWrapper, IoError> decode_frame_payload(
    std::span<const std::uint8_t> payload);

// The encoded payload is larger than kMaxFramePayload.
struct FrameTooLarge {
  std::size_t payload_size = 0;
};

// Header and payload in one buffer, allocated once, so both leave in one write.
[[nodiscard]] std::expected<sonvex_protocol::Bytes, FrameTooLarge> encode_frame(
    const sonvex_protocol::MessageWrapper& message);

}  // namespace sonvex_core::transport
