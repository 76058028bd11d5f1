/*
 * Runs stored registry values through system_accent_color by way of a fake registry and compares
 * the resulting record. Each case pairs a stored value or an error with the record wanted for it,
 * and one parameterised test also checks which root, key and value name were asked for. A separate
 * test pins the fall-back record itself.
 */
#include "sonvex-core/config/accent_color.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonvex_core::config {
namespace {

using platform::RegistryError;
using platform::RegistryValue;
using Stored = std::expected<RegistryValue, RegistryError>;

// Answers one stored value and remembers what was asked.
class FakeRegistry final : public platform::Registry {
 public:
  explicit FakeRegistry(Stored stored) : stored_(std::move(stored)) {}
  Stored read_value(platform::RegistryRoot root, std::string_view key_path,
                    std::string_view value_name) const override {
    root_ = root;
    key_path_ = key_path;
    value_name_ = value_name;
    return stored_;
  }
  // A stored value, or an error other than KeyNotFound, means the key is there: with ValueNotFound
  // the key exists and merely lacks the value.
  std::expected<void, RegistryError> key_exists(platform::RegistryRoot,
                                                std::string_view) const override {
    if (stored_ || stored_.error() != RegistryError::KeyNotFound) return {};
    return std::unexpected(RegistryError::KeyNotFound);
  }
  // Mutable because the const read_value records into them. The root starts as LocalMachine, so
  // the test's CurrentUser check cannot pass unless the read set it.
  mutable platform::RegistryRoot root_ = platform::RegistryRoot::LocalMachine;
  mutable std::string key_path_, value_name_;

 private:
  Stored stored_;
};

const AccentColor kBlue{"#0078d7", "windows-dwm", true};

struct Case {
  const char* name;
  Stored stored;
  AccentColor want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A plain DWORD is stored lowest byte first: 00 78 D7 FF gives red 00, green 78 and blue D7, hence
// "#0078d7", and FF is dropped. The big-endian row holds the same value in reverse order.
const Case kCases[] = {
    {"DwordAsStored", RegistryValue{platform::kRegDword, {0x00, 0x78, 0xD7, 0xFF}}, kBlue},
    {"BigEndianReversed", RegistryValue{platform::kRegDwordBigEndian, {0xFF, 0xD7, 0x78, 0x00}},
     kBlue},
    {"TopByteIgnored",
     RegistryValue{platform::kRegDword, {0xAB, 0xCD, 0xEF, 0x00}},
     {"#abcdef", "windows-dwm", true}},
    {"Text", RegistryValue{platform::kRegSz, {'#', '0', '7', 0}}, fallback_accent_color()},
    {"BinaryOfFourBytes", RegistryValue{platform::kRegBinary, {0x00, 0x78, 0xD7, 0xFF}},
     fallback_accent_color()},
    {"Qword", RegistryValue{platform::kRegQword, {0x00, 0x78, 0xD7, 0xFF, 0, 0, 0, 0}},
     fallback_accent_color()},
    {"DwordTooShort", RegistryValue{platform::kRegDword, {0x00, 0x78, 0xD7}},
     fallback_accent_color()},
    {"DwordTooLong", RegistryValue{platform::kRegDword, {0x00, 0x78, 0xD7, 0xFF, 0x00}},
     fallback_accent_color()},
    {"BigEndianEmpty", RegistryValue{platform::kRegDwordBigEndian, {}}, fallback_accent_color()},
    {"NoKey", std::unexpected(RegistryError::KeyNotFound), fallback_accent_color()},
    {"NoValue", std::unexpected(RegistryError::ValueNotFound), fallback_accent_color()},
};

class AccentColorFrom : public ::testing::TestWithParam<Case> {};

TEST_P(AccentColorFrom, StoredValue) {
  FakeRegistry registry(GetParam().stored);
  EXPECT_EQ(system_accent_color(registry), GetParam().want);
  EXPECT_EQ(registry.root_, platform::RegistryRoot::CurrentUser);
  EXPECT_EQ(registry.key_path_, "Software\\Microsoft\\Windows\\DWM");
  EXPECT_EQ(registry.value_name_, "AccentColor");
}

INSTANTIATE_TEST_SUITE_P(All, AccentColorFrom, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AccentColor, FallbackRecordAndLinuxAnswer) {
  // Spelled out because the cases above compare with fallback_accent_color() itself and would not
  // notice a change in its values.
  EXPECT_EQ(fallback_accent_color(), (AccentColor{"#5b7cfa", "fallback", false}));
  EXPECT_EQ(system_accent_color(), fallback_accent_color());
}

}  // namespace
}  // namespace sonvex_core::config
