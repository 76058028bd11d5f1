/*
 * Pins the exact text and number of each error kind, and the names that result codes print as. One
 * table of built errors is run through display(), the fmt formatter and result_code(), and a
 * second test feeds codes straight to result_code_name().
 */
#include "sonvex-plugin/plugin_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

namespace sonvex_plugin {
namespace {

// The thirteen rows cover the thirteen kinds but give twelve codes, 1 to 12, since the two version
// mismatches share 7.
TEST(PluginError, DisplaysEachVariantAndNamesItsCode) {
  using K = PluginErrorKind;
  struct Case {
    PluginError error;
    const char* display;
    std::uint32_t code;
  };
  const Case cases[] = {
      {PluginError::make(K::ArtifactNotFound, "x"), "plugin artifact not found: x", 1},
      {PluginError::make(K::InvalidManifest, "x"), "invalid plugin manifest: x", 2},
      {PluginError::make(K::Validation, "x"), "plugin manifest validation failed: x", 3},
      {PluginError::make(K::UnknownPlugin, "x"), "unknown plugin: x", 4},
      {PluginError::make(K::NotLoaded, "x"), "plugin is not loaded: x", 5},
      {PluginError::make(K::LoadFailed, "x"), "plugin load failed: x", 6},
      {PluginError::api_version_mismatch(3, 2), "plugin requires Host API v3, host provides v2", 7},
      {PluginError::host_version_mismatch("2.2.4", "2.2.3"),
       "plugin requires Sonvex >= 2.2.4, host is 2.2.3", 7},
      {PluginError::make(K::CapabilityNotGranted, "x"), "capability not granted: x", 8},
      {PluginError::make(K::AlreadyExists, "x"), "plugin already exists: x", 9},
      {PluginError::make(K::Runtime, "x"), "plugin runtime error: x", 10},
      {PluginError::make(K::MessageDelivery, "x"), "plugin message delivery failed: x", 11},
      {PluginError::make(K::StateIo, "x"), "plugin state I/O failed: x", 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Formatting goes through the fmt specialisation, so a formatter that stopped forwarding
    // display() fails here.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.result_code(), c.code) << c.display;
  }
  // from_io keeps the system's message text and not the error number.
  EXPECT_EQ(PluginError::from_io(std::error_code(ENOSPC, std::generic_category())).display(),
            "plugin state I/O failed: No space left on device");
}

// 12 is the last named code and 13 the first unnamed one. The largest 32-bit value must print
// unsigned, as 4294967295 and not -1.
TEST(PluginError, ResultCodeNames) {
  EXPECT_EQ(result_code_name(0), "ok");
  EXPECT_EQ(result_code_name(5), "not loaded");
  EXPECT_EQ(result_code_name(7), "api or host version mismatch");
  EXPECT_EQ(result_code_name(12), "io error");
  EXPECT_EQ(result_code_name(13), "unknown error 13");
  EXPECT_EQ(result_code_name(std::numeric_limits<std::uint32_t>::max()),
            "unknown error 4294967295");
}

}  // namespace
}  // namespace sonvex_plugin
