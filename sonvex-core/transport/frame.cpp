/*
 * Turns control messages into framed bytes and back. A reader passes the header through
 * check_frame_header to learn how many payload bytes follow, then hands exactly those to
 * decode_frame_payload; encode_frame builds both parts for sending.
 */
#include "sonvex-core/transport/frame.hpp"
#include "sonvex-protocol/codec.hpp"

#include <algorithm>

namespace sonvex_core::transport {

std::expected<std::uint32_t, IoError> check_frame_header(const FrameHeader& header) {
  if (!std::equal(kFrameMagic.begin(), kFrameMagic.end(), header.begin())) {
    return std::unexpected(IoError::invalid_data("invalid packet magic"));
  }
  // Each byte is widened before its shift, so the top one cannot land in a signed int's sign bit.
  // Bytes 00 10 00 00 give 1,048,576.
  const std::uint32_t length = (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) |
                               (std::uint32_t{header[6]} << 8) | std::uint32_t{header[7]};
  // Tested before the limit, which would also refuse such a length but with the other message.
  if (length & 0x8000'0000u)
    return std::unexpected(IoError::invalid_data("negative payload length"));
  if (length > kMaxFramePayload) {
    return std::unexpected(IoError::invalid_data("payload length exceeds limit"));
  }
  return length;
}

std::expected<sonvex_protocol::MessageWrapper, IoError> decode_frame_payload(
    std::span<const std::uint8_t> payload) {
  auto decoded = sonvex_protocol::MessageWrapper::decode(payload);
  if (!decoded)
    return std::unexpected(IoError::invalid_data(sonvex_protocol::to_string(decoded.error())));
  return std::move(*decoded);
}

std::expected<sonvex_protocol::Bytes, FrameTooLarge> encode_frame(
    const sonvex_protocol::MessageWrapper& message) {
  const std::size_t length = message.encoded_len();
  // Checked before the reserve and the narrowing to 32 bits.
  if (length > kMaxFramePayload) return std::unexpected(FrameTooLarge{length});
  sonvex_protocol::Bytes out;
  out.reserve(kFrameHeaderSize + length);
  const auto header =
      sonvex_protocol::framing_header(kFrameMagic, static_cast<std::uint32_t>(length));
  out.insert(out.end(), header.begin(), header.end());
  message.encode_append(out);
  return out;
}

}  // namespace sonvex_core::transport
