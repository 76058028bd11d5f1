/*
 * Checks the JSON, the log text and the name of all six event types against one table of expected
 * texts.
 */
#include "sonvex-plugin/host_event.hpp"

#include <gtest/gtest.h>

namespace sonvex_plugin {
namespace {

TEST(HostEvent, WritesTheTypeFirstThenTheFields) {
  struct Case {
    HostEvent event;
    const char* json;
    const char* describe;
  };
  // The first label holds quotes and a backslash, so both outputs have to escape them. The raw
  // literals show the expected text exactly as written out.
  const Case cases[] = {
      {events::DeviceConnected{"wifi", "Sonvex \"A\" \\"},
       R"({"type":"device_connected","mode":"wifi","label":"Sonvex \"A\" \\"})",
       R"(DeviceConnected { mode: "wifi", label: "Sonvex \"A\" \\" })"},
      {events::DeviceDisconnected{}, R"({"type":"device_disconnected"})", "DeviceDisconnected"},
      {events::MuteChanged{true}, R"({"type":"mute_changed","muted":true})",
       "MuteChanged { muted: true }"},
      {events::MonitoringChanged{false}, R"({"type":"monitoring_changed","enabled":false})",
       "MonitoringChanged { enabled: false }"},
      {events::DspSettingsChanged{}, R"({"type":"dsp_settings_changed"})", "DspSettingsChanged"},
      {events::StateChanged{true}, R"({"type":"state_changed","enabled":true})",
       "StateChanged { enabled: true }"},
  };
  for (const auto& c : cases) {
    // A text already in the buffer shows that serialize appends and does not overwrite.
    std::string out = "prefix:";
    serialize(c.event, out);
    EXPECT_EQ(out, std::string("prefix:") + c.json);
    EXPECT_EQ(describe(c.event), c.describe);
    // Only checks that the name occurs somewhere in the JSON; its place is fixed by the exact
    // comparison above.
    EXPECT_TRUE(std::string(c.json).find(std::string(name(c.event))) != std::string::npos);
  }
}

}  // namespace
}  // namespace sonvex_plugin
