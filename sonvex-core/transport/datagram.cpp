/*
 * Checks a received datagram's header field by field and returns a view into the caller's bytes,
 * copying nothing.
 */
#include "sonvex-core/transport/datagram.hpp"

#include <algorithm>

namespace sonvex_core::transport::udp {

std::optional<std::span<const std::uint8_t>> parse_datagram(
    std::span<const std::uint8_t> datagram) noexcept {
  // Must come first: the magic comparison, the indexed reads and the subtraction below rely on a
  // whole header.
  if (datagram.size() < kDatagramHeaderSize) return std::nullopt;
  if (!std::equal(kDatagramMagic.begin(), kDatagramMagic.end(), datagram.begin())) {
    return std::nullopt;
  }
  const std::uint32_t length = (std::uint32_t{datagram[4]} << 24) |
                               (std::uint32_t{datagram[5]} << 16) |
                               (std::uint32_t{datagram[6]} << 8) | std::uint32_t{datagram[7]};
  if (length & 0x8000'0000u || length > kMaxDatagramPayload) return std::nullopt;
  // With 107 bytes and a declared 100, 99 remain after the header, so the datagram is dropped.
  if (datagram.size() - kDatagramHeaderSize < length) return std::nullopt;
  return datagram.subspan(kDatagramHeaderSize, length);
}

}  // namespace sonvex_core::transport::udp
