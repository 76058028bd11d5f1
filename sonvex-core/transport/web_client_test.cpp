/*
 * Checks the sample conversion, the hand-over between sessions and the device list. Two helpers
 * build and read little-endian bytes, so the expectations can be written as plain numbers. The
 * slot test is one sequence: each step relies on the session its earlier steps left behind.
 */
#include "sonvex-core/transport/web_client.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace sonvex_core::transport::web {
namespace {

std::vector<std::uint8_t> f32_bytes(std::initializer_list<float> samples) {
  std::vector<std::uint8_t> out;
  for (float s : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  return out;
}

std::vector<std::int16_t> s16_values(const std::vector<std::uint8_t>& pcm) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    // The bytes widen to int before the shift: 0x01 and 0x80 give 0x8001, which the cast turns
    // into -32767.
    out.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
  }
  return out;
}

TEST(F32FrameToPcm16, ClampsScalesAndTruncates) {
  const float inf = std::numeric_limits<float>::infinity();
  const auto pcm = f32_frame_to_pcm16(
      f32_bytes({1.5f, -2.0f, std::nanf(""), 0.25f, 1.0f, -1.0f, 0.5f, inf, -inf, 0.0f}));
  // 0.25 and 0.5 scale to 8191.75 and 16383.5 and lose their fractions. The infinities clamp like
  // other values out of range.
  EXPECT_EQ(s16_values(pcm), (std::vector<std::int16_t>{32767, -32767, 0, 8191, 32767, -32767,
                                                        16383, 32767, -32767, 0}));
}

TEST(F32FrameToPcm16, IgnoresAPartialSampleAndKeepsEmptyEmpty) {
  auto bytes = f32_bytes({0.25f});
  // Five bytes hold one whole sample, so two bytes come out.
  bytes.push_back(0x7f);
  EXPECT_EQ(f32_frame_to_pcm16(bytes).size(), 2u);
  EXPECT_TRUE(f32_frame_to_pcm16({}).empty());
}

TEST(WebClientSlot, TheNewestSessionWinsAndOnlyItUnregisters) {
  WebClientSlot slot;
  runtime::CancellationToken shutdown;
  auto first = slot.register_client(shutdown);
  EXPECT_EQ(first.id, 1u);
  EXPECT_FALSE(first.replaced);
  EXPECT_TRUE(slot.is_current_client(1));

  auto second = slot.register_client(shutdown);
  EXPECT_EQ(second.id, 2u);
  EXPECT_TRUE(second.replaced);
  EXPECT_TRUE(first.token.is_cancelled());
  EXPECT_FALSE(slot.is_current_client(1));

  // Id 1 was displaced by id 2; this failed leave must not empty the slot, or the next line would
  // fail.
  EXPECT_FALSE(slot.unregister_client(1));
  EXPECT_TRUE(slot.unregister_client(2));
  EXPECT_FALSE(second.token.is_cancelled()) << "leaving does not cancel";
  EXPECT_FALSE(slot.unregister_client(2)) << "the slot is empty now";

  // The second session has already left, so there is no token to replace.
  auto third = slot.register_client(shutdown);
  EXPECT_FALSE(third.replaced);
  shutdown.cancel();
  EXPECT_TRUE(third.token.is_cancelled()) << "a child of the shutdown token";
}

TEST(WebClientDevices, AppendsOneEntryPerBrowser) {
  std::vector<plugins::ConnectedDevice> devices{{"wifi", "Pixel", true}};
  web_client_devices(devices, 2);
  ASSERT_EQ(devices.size(), 3u);
  // Index 2 is the last entry, so the one already in the list was kept in front.
  EXPECT_EQ(devices[2], (plugins::ConnectedDevice{"web", "web client", true}));
  web_client_devices(devices, 0);
  EXPECT_EQ(devices.size(), 3u);
}

}  // namespace
}  // namespace sonvex_core::transport::web
