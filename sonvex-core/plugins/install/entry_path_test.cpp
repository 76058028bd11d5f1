/*
 * Checks the cleaning of entry names against a table of accepted and refused names. Accepted ones
 * must also come out relative.
 */
#include "sonvex-core/plugins/install/entry_path.hpp"

#include <gtest/gtest.h>

namespace sonvex_core::plugins::install {
namespace {

struct Case {
  std::string_view name;
  const char* want;  // nullptr: unsafe
};

TEST(SafeEntryPath, ReadsNamesWithWindowsSyntaxAndRefusesClimbingOut) {
  using namespace std::string_view_literals;
  // "a/../b" climbs only over its own "a" and leaves "b", while "a/../../x" climbs once more and
  // is refused. The sv suffix keeps the text after the NUL, without which the name would be a
  // plain "a".
  const Case cases[] = {
      {"myplugin/main.wat", "myplugin/main.wat"},
      {"/etc/x", "etc/x"},
      {"C:\\x", "x"},
      {"C:\\win\\y.txt", "win/y.txt"},
      {"c:rel", "rel"},
      {"\\\\server\\share\\f", "f"},
      {"\\\\?\\C:\\f", "f"},
      {"a/../b", "b"},
      {"./a", "a"},
      {"a\\b/c", "a/b/c"},
      {"dir/", "dir"},
      {"../x", nullptr},
      {"a/../../x", nullptr},
      {"myplugin/../../evil2.so", nullptr},
      {"a\\..\\..\\w.txt", nullptr},
      {"a\0b"sv, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto got = safe_entry_path(c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->generic_string(), c.want);
      EXPECT_TRUE(got->is_relative());
    }
  }
}

}  // namespace
}  // namespace sonvex_core::plugins::install
