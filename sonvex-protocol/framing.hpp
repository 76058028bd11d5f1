#pragma once
// How MessageWrapper records travel: on the TCP connection as control frames, the four
// bytes "Sonv", a big-endian 32-bit payload length (top bit clear, at most 1 MiB), then
// the encoded record; over UDP as datagrams, "SonU", the same length field (at most
// 64 KiB), then the record. Audio over UDP may carry forward error correction: after
// every kFecGroupSize packets an XOR parity packet of at most kMaxFecBytes.
// The companion phone application speaks exactly this.
#include <array>
#include <cstddef>
#include <cstdint>

namespace sonvex_protocol {

using Magic = std::array<std::uint8_t, 4>;

inline constexpr Magic kFrameMagic = {'S', 'o', 'n', 'v'};
inline constexpr Magic kDatagramMagic = {'S', 'o', 'n', 'U'};
// Magic and length, for frames and datagrams alike.
inline constexpr std::size_t kFramingHeaderSize = 8;
// The bounds for payloads read and written; exactly this many bytes is allowed.
inline constexpr std::uint32_t kMaxFramePayload = 1'048'576;
inline constexpr std::uint32_t kMaxDatagramPayload = 65'536;

inline constexpr std::int32_t kFecGroupSize = 12;
inline constexpr std::size_t kMaxFecBytes = 1320;

using FramingHeader = std::array<std::uint8_t, kFramingHeaderSize>;

// The magic followed by the payload length, big-endian.
[[nodiscard]] constexpr FramingHeader framing_header(const Magic& magic,
                                                     std::uint32_t payload_size) noexcept {
  return {magic[0],
          magic[1],
          magic[2],
          magic[3],
          static_cast<std::uint8_t>(payload_size >> 24),
          static_cast<std::uint8_t>(payload_size >> 16),
          static_cast<std::uint8_t>(payload_size >> 8),
          static_cast<std::uint8_t>(payload_size)};
}

}  // namespace sonvex_protocol
