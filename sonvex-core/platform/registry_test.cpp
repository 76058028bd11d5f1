/*
 * Checks the Linux registry directly and read_string through FakeRegistry. The fake's values are
 * raw UTF-16LE bytes, so the tests cover byte order, surrogates, trailing zeros and each error
 * that read_string can return.
 */
#include "sonvex-core/platform/registry.hpp"

#include <gtest/gtest.h>

#include "sonvex-core/platform/registry_fake.hpp"

namespace sonvex_core::platform {
namespace {

constexpr auto kUser = RegistryRoot::CurrentUser;

TEST(SystemRegistry, ReportsEveryKeyAbsentOnLinux) {
  auto got =
      system_registry().read_value(kUser, "Software\\Microsoft\\Windows\\DWM", "AccentColor");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RegistryError::KeyNotFound);
  // Also covers the fmt formatter for RegistryError.
  EXPECT_EQ(fmt::format("{}", got.error()), "registry key not found");
  EXPECT_EQ(system_registry().key_exists(RegistryRoot::LocalMachine, "SOFTWARE"),
            std::unexpected(RegistryError::KeyNotFound));
}

TEST(ReadString, DecodesTextValuesAndRefusesOthers) {
  FakeRegistry registry;
  const std::string key = "Software\\Valve\\Steam";
  registry.set_string(kUser, key, "SteamPath", "c:/program files (x86)/steam");
  // "é" and U+1F3A4 (a surrogate pair), two trailing zeros, as REG_EXPAND_SZ.
  registry.set(kUser, key, "Wide",
               {kRegExpandSz, {0xE9, 0x00, 0x3C, 0xD8, 0xA4, 0xDF, 0x00, 0x00, 0x00, 0x00}});
  // 0xD83C is the first half of a pair, but 'x' follows, so only the half is replaced and 'x'
  // survives.
  registry.set(kUser, key, "Lone", {kRegSz, {0x3C, 0xD8, 'x', 0x00}});
  // Refused by its type alone, before the bytes are looked at.
  registry.set(kUser, key, "Number", {kRegDword, {1, 0, 0, 0}});

  EXPECT_EQ(read_string(registry, kUser, key, "SteamPath"), "c:/program files (x86)/steam");
  EXPECT_EQ(read_string(registry, kUser, key, "Wide"), "\xC3\xA9\xF0\x9F\x8E\xA4");
  EXPECT_EQ(read_string(registry, kUser, key, "Lone"), "\xEF\xBF\xBDx");
  EXPECT_EQ(read_string(registry, kUser, key, "Number"), std::unexpected(RegistryError::NotText));
  // The key exists here and only the value is missing; the next check has no such key, and the two
  // errors must stay distinct.
  EXPECT_EQ(read_string(registry, kUser, key, "Absent"),
            std::unexpected(RegistryError::ValueNotFound));
  EXPECT_EQ(read_string(registry, kUser, "Software\\Other", "SteamPath"),
            std::unexpected(RegistryError::KeyNotFound));
  EXPECT_TRUE(registry.key_exists(kUser, key));
}

}  // namespace
}  // namespace sonvex_core::platform
