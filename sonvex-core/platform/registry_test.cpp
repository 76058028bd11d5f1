#include "sonvex-core/platform/registry.hpp"

#include <gtest/gtest.h>

namespace sonvex_core::platform {
namespace {

TEST(SystemRegistry, ReportsEveryKeyAbsentOnLinux) {
  auto got = system_registry().read_value(RegistryRoot::CurrentUser,
                                          "Software\\Microsoft\\Windows\\DWM", "AccentColor");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RegistryError::KeyNotFound);
  EXPECT_EQ(fmt::format("{}", got.error()), "registry key not found");
}

}  // namespace
}  // namespace sonvex_core::platform
