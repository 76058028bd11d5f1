#pragma once
// Holds a usbmux result to the value, or the error text, that a test expects.
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "sonvex-core/platform/usbmux/message.hpp"

namespace sonvex_core::platform::usbmux {

template <class T>
void expect_outcome(const std::expected<T, Error>& got, const std::expected<T, std::string>& want) {
  if (want) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, want.error());
  }
}

}  // namespace sonvex_core::platform::usbmux
