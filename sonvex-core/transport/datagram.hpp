#pragma once
// UDP audio datagrams: the four bytes "SonU", a big-endian 32-bit payload length
// (top bit clear, at most 64 KiB), then one encoded MessageWrapper whose
// audio_packet is the audio. Bytes after the payload are ignored.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sonvex-protocol/framing.hpp"

namespace sonvex_core::transport::udp {

using sonvex_protocol::kDatagramMagic;
using sonvex_protocol::kMaxDatagramPayload;
inline constexpr std::size_t kDatagramHeaderSize = sonvex_protocol::kFramingHeaderSize;

// The payload of a well-formed datagram (borrowing from it), or none.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> parse_datagram(
    std::span<const std::uint8_t> datagram) noexcept;

}  // namespace sonvex_core::transport::udp
