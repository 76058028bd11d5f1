#include "sonvex-core/platform/notifications.hpp"

#include <gtest/gtest.h>

#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::platform {
namespace {

TEST(ShowNotification, FailsWithTheServicesMessageWithoutASessionBus) {
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sonvex-test-bus");
  testing::ScopedEnv display("DISPLAY", std::nullopt);
  auto got = show_notification("Sonvex", "hello");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  // A second try fails the same way; nothing is left half set up.
  EXPECT_FALSE(show_notification("Sonvex", "again"));
}

}  // namespace
}  // namespace sonvex_core::platform
