/*
 * Checks that the byte, name and formatted forms of each reason agree, and what values outside the
 * enumeration give.
 */
#include "sonvex-audio/dsp/aec_status_reason.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace sonvex_audio::dsp {
namespace {

TEST(AecStatusReason, CodesAndNamesRoundTrip) {
  // Codes and names are spelled out rather than taken from the enumeration, so a renumbered or
  // renamed reason fails here.
  const std::pair<std::uint8_t, std::string_view> table[] = {
      {0, "inference_failed"},      {1, "model_load_failed"}, {2, "permission_denied"},
      {3, "pipewire_unavailable"},  {4, "reference_lost"},    {5, "unsupported_os"},
      {6, "virtual_source_missing"}};
  for (auto [code, name] : table) {
    auto reason = aec_reason_from_code(code);
    ASSERT_TRUE(reason) << int(code);
    EXPECT_EQ(aec_reason_name(*reason), name);
    EXPECT_EQ(aec_reason_code(reason), code);
    EXPECT_EQ(parse_aec_reason(name), reason);
    EXPECT_EQ(fmt::format("{}", *reason), name);
  }
  EXPECT_EQ(aec_reason_code(std::nullopt), 255);
  EXPECT_EQ(aec_reason_from_code(255), std::nullopt);
  // 7 is the first code past the last reason, 6.
  EXPECT_EQ(aec_reason_from_code(7), std::nullopt);
  EXPECT_EQ(aec_reason_name(std::nullopt), "unknown");
  // The enumeration's underlying type is fixed, so holding 9 is well defined.
  EXPECT_EQ(aec_reason_name(static_cast<AecStatusReason>(9)), "unknown");
  EXPECT_EQ(parse_aec_reason("unknown"), std::nullopt);
}

}  // namespace
}  // namespace sonvex_audio::dsp
