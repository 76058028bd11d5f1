/*
 * Checks the frame functions at their boundaries: header lengths on either side of the limit, the
 * order of the header checks, a round trip through encoding and decoding, and how codec failures
 * are reported. Header cases run from a table, while the encoding tests build wrappers of an exact
 * encoded size.
 */
#include "sonvex-core/transport/frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonvex_core::transport {
namespace {

using sonvex_protocol::MessageWrapper;

FrameHeader header(const char magic[4], std::uint32_t length) {
  return {std::uint8_t(magic[0]),    std::uint8_t(magic[1]),     std::uint8_t(magic[2]),
          std::uint8_t(magic[3]),    std::uint8_t(length >> 24), std::uint8_t(length >> 16),
          std::uint8_t(length >> 8), std::uint8_t(length)};
}

struct HeaderCase {
  const char* name;
  FrameHeader header;
  std::optional<std::uint32_t> length;  // none: refused
  const char* error;
};

// Lets a failing case print its name instead of the struct's raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

const HeaderCase kHeaderCases[] = {
    {"Empty", header("Sonv", 0), 0, ""},
    {"AtLimit", header("Sonv", 1'048'576), 1'048'576, ""},
    {"OverLimit", header("Sonv", 1'048'577), std::nullopt, "payload length exceeds limit"},
    {"TopBitSet", header("Sonv", 0x8000'0000u), std::nullopt, "negative payload length"},
    {"MagicCheckedFirst", header("SonV", 0x8000'0000u), std::nullopt, "invalid packet magic"},
    {"UdpMagic", header("SonU", 4), std::nullopt, "invalid packet magic"},
};

class FrameHeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeaderCheck, AcceptsOrRefusesWithTheRightText) {
  const auto& c = GetParam();
  auto got = check_frame_header(c.header);
  // Tests whether a length is present, not its value, so the case with length 0 still takes the
  // accepting branch.
  if (c.length) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, *c.length);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(got.error().message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(All, FrameHeaderCheck, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A wrapper whose encoding is exactly `size` bytes (size >= 8).
MessageWrapper wrapper_of_size(std::size_t size) {
  MessageWrapper w;
  w.plugin_message.emplace();
  // The payload starts at the full size and shrinks until its tags and length prefixes fit too. A
  // varint prefix can shrink along with it (128 to 127 payload bytes drops one), so a step may
  // skip the exact size; callers therefore assert encoded_len().
  for (std::size_t payload = size; payload > 0; --payload) {
    w.plugin_message->payload.assign(payload, 0xAB);
    if (w.encoded_len() <= size) break;
  }
  return w;
}

TEST(EncodeFrame, WritesHeaderAndPayloadUpToTheLimit) {
  MessageWrapper ping;
  ping.ping.emplace().timestamp = 1234;
  auto frame = encode_frame(ping);
  ASSERT_TRUE(frame);
  FrameHeader head;
  std::copy_n(frame->begin(), kFrameHeaderSize, head.begin());
  auto length = check_frame_header(head);
  ASSERT_TRUE(length);
  ASSERT_EQ(frame->size(), kFrameHeaderSize + *length);
  auto back = decode_frame_payload(std::span(*frame).subspan(kFrameHeaderSize));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ping);

  auto at_limit = wrapper_of_size(kMaxFramePayload);
  ASSERT_EQ(at_limit.encoded_len(), kMaxFramePayload);
  auto big = encode_frame(at_limit);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kFrameHeaderSize + kMaxFramePayload);

  // One byte more than the largest accepted payload must be refused.
  auto over = wrapper_of_size(kMaxFramePayload + 1);
  ASSERT_EQ(over.encoded_len(), kMaxFramePayload + 1);
  EXPECT_FALSE(encode_frame(over));
}

TEST(DecodeFramePayload, ReportsTheCodecErrorAsInvalidData) {
  // 0x42 is field 8, length-delimited, holding 2 bytes; 0x10 is field 2 as a varint, with value 1.
  const std::uint8_t jitter_as_varint[] = {0x42, 0x02, 0x10, 0x01};  // stats.jitter_ms, wire type 0
  auto got = decode_frame_payload(jitter_as_varint);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData);
  EXPECT_NE(got.error().message.find("jitter_ms"), std::string::npos) << got.error().message;

  // No bytes decode to a default wrapper, so a frame of length 0 is valid.
  auto empty = decode_frame_payload({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, MessageWrapper{});
}

}  // namespace
}  // namespace sonvex_core::transport
