/*
 * Compares dumped text instead of parsed values, since only the text shows the key order, with one
 * result for success and one for failure.
 */
#include "sonvex-core/platform/driver_install_result.hpp"

#include <gtest/gtest.h>

namespace sonvex_core::platform {
namespace {

TEST(DriverInstallResultJson, HasTheThreeKeysInOrderWithNullForNoError) {
  EXPECT_EQ(to_json({true, std::nullopt, "ready"}).dump(),
            R"({"success":true,"error_type":null,"message":"ready"})");
  EXPECT_EQ(to_json({false, std::string(kInstallUacDenied), "uac_denied"}).dump(2),
            "{\n  \"success\": false,\n  \"error_type\": \"uac_denied\",\n"
            "  \"message\": \"uac_denied\"\n}");
}

}  // namespace
}  // namespace sonvex_core::platform
