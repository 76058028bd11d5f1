/*
 * Runs list_output_devices against a fake backend, covering order and duplicates, Steam's two
 * endpoints, and a sound system that refuses to list.
 */
#include "sonvex-core/server/output_devices.hpp"

#include <gtest/gtest.h>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::server {
namespace {

using sonvex_audio::engine::FakeBackend;

TEST(ListOutputDevices, SortsByBytesDropsDuplicatesAndUnreadableNames) {
  FakeBackend fake;
  fake.set_devices({{"a", "speakers"},
                    {"b", "Speakers"},
                    {"c", std::nullopt},
                    {"d", "speakers"},
                    {"e", "Sonvex Virtual Microphone"}});
  // Five devices give three names: "c" has none, and "a" and "d" share one. Bytes decide the
  // order: 'o' sorts before 'p', and 'S' (0x53) before 's' (0x73).
  EXPECT_EQ(list_output_devices(fake),
            (std::vector<std::string>{"Sonvex Virtual Microphone", "Speakers", "speakers"}));
}

TEST(ListOutputDevices, ShowsSteamsMicrophoneOnceAndHidesItsSpeakers) {
  FakeBackend fake;
  fake.set_devices({{"a", "Speakers (Steam Streaming Speakers)"},
                    {"b", "Microphone (Steam Streaming Microphone)"},
                    {"c", "Speakers"},
                    {"d", "steam streaming microphone"}});
  // "a" is hidden, and "b" and "d" fold into one name although their spelling differs.
  EXPECT_EQ(list_output_devices(fake),
            (std::vector<std::string>{"Speakers", "Steam Streaming Microphone"}));
}

TEST(ListOutputDevices, GivesNothingWhenTheSoundSystemFails) {
  sonvex_log::ScopedCapture capture;
  FakeBackend fake;
  fake.set_devices({{"a", "Speakers"}});
  // A device is still set, so the empty result must come from the error and not from an empty
  // list.
  fake.set_enumeration_error(sonvex_audio::engine::DeviceError{
      sonvex_audio::engine::DeviceErrorCode::ServerUnavailable, "Connection refused"});
  EXPECT_TRUE(list_output_devices(fake).empty());
  auto lines = capture.matching("[Audio] listing output devices failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "sonvex_core::settings");
  EXPECT_EQ(lines[0].level, sonvex_log::Level::Warn);
}

}  // namespace
}  // namespace sonvex_core::server
