/*
 * Checks that each mode survives the trip through text and back, and that wrong case, surrounding
 * spaces and the empty string are refused with the offending text quoted in the error.
 */
#include "sonvex-core/config/connection_mode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonvex_core::config {
namespace {

TEST(ConnectionMode, ParsesOnlyTheExactTextForms) {
  for (auto mode : {ConnectionMode::Wifi, ConnectionMode::Usb, ConnectionMode::Web}) {
    EXPECT_EQ(parse_connection_mode(to_string(mode)), mode);
  }
  for (const char* bad : {"WiFi", "USB", " web", "web ", ""}) {
    auto got = parse_connection_mode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), std::string("invalid mode '") + bad + "' (expected wifi, usb or web)");
  }
}

}  // namespace
}  // namespace sonvex_core::config
