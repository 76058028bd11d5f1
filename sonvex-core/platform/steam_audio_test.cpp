#include "sonvex-core/platform/steam_audio.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sonvex_core::platform::steam_audio {
namespace {

TEST(SteamAudioInstall, ReportsProgressAndRefusesAnInstallWhileOneRuns) {
  std::vector<std::string> texts;
  std::optional<DriverInstallResult> inner;
  const auto result = install(std::nullopt, [&](std::string text) {
    texts.push_back(std::move(text));
    // Still installing: a second request is answered at once, without progress.
    if (!inner) inner = install(std::nullopt, [&](std::string t) { texts.push_back(t); });
  });

  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, kInstallDriverMissing);
  EXPECT_EQ(texts, std::vector<std::string>{"Failed: driver_missing"});
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->error_type, kInstallAlreadyInstalling);

  // The flag is cleared once the installation ends.
  EXPECT_EQ(install(std::nullopt, [](std::string) {}).error_type, kInstallDriverMissing);
}

}  // namespace
}  // namespace sonvex_core::platform::steam_audio
