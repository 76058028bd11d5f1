/*
 * Pins the exact JSON text of the two serializers, key order included, and the paths and error
 * texts of resolve_plugin_path. Whole strings are compared, so a reordered key or a reworded
 * message fails here.
 */
#include "sonvex-plugin/plugin_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sonvex_plugin {
namespace {

std::string text(const AudioState& s) {
  std::string out;
  serialize(s, out);
  return out;
}

TEST(AudioStateJson, KeepsSevenKeysInOrderWithNullForNonFinite) {
  // The initializers go by position, so they must follow the field order of AudioState.
  AudioState s{true, 48000, 1, std::nanf(""), 0.0f, std::numeric_limits<double>::infinity(), false};
  EXPECT_EQ(text(s), R"({"streaming":true,"sampleRate":48000,"channels":1,"inputLevel":null,)"
                     R"("processedLevel":0.0,"queuedMs":null,"muted":false})");
  // Each float in the shortest text of its own width.
  s = {false, 44100, 2, 0.1f, 1.0f, 12.5, true};
  // 0.1f has to appear as 0.1; widened to double first, it would print as 0.10000000149011612.
  EXPECT_EQ(text(s), R"({"streaming":false,"sampleRate":44100,"channels":2,"inputLevel":0.1,)"
                     R"("processedLevel":1.0,"queuedMs":12.5,"muted":true})");
}

TEST(ConnectedDeviceJson, ListsDevicesInOrder) {
  std::string out;
  serialize(std::vector<ConnectedDevice>{}, out);
  EXPECT_EQ(out, "[]");
  // serialize appends, so without this the "[]" from above would stay in front of the next result.
  out.clear();
  serialize(std::vector<ConnectedDevice>{{"wifi", "a\"b", true}, {"usb", "c", false}}, out);
  EXPECT_EQ(out, R"([{"mode":"wifi","label":"a\"b","audioActive":true},)"
                 R"({"mode":"usb","label":"c","audioActive":false}])");
}

TEST(ResolvePluginPath, StaysInsideTheFolder) {
  // The folder need not exist, since the join does not touch the disk.
  const std::filesystem::path dir = "/plugins/a.b";
  const std::pair<const char*, const char*> ok[] = {
      {"a/./b", "/plugins/a.b/a/b"},
      {"", "/plugins/a.b"},
      {"./.", "/plugins/a.b"},
      {"ui//panel.html", "/plugins/a.b/ui/panel.html"}};
  for (auto [rel, want] : ok) {
    auto got = resolve_plugin_path(dir, rel);
    ASSERT_TRUE(got) << rel;
    EXPECT_EQ(*got, want);
  }
  // "a/../a/b" would end inside the folder, yet it is refused: the rule looks at each name and not
  // at where the path ends.
  const std::pair<const char*, const char*> bad[] = {
      {"/etc/x", "plugin manifest validation failed: absolute path not allowed: /etc/x"},
      {"a/../a/b", "plugin manifest validation failed: path traversal not allowed: a/../a/b"},
      {"..", "plugin manifest validation failed: path traversal not allowed: .."}};
  for (auto [rel, want] : bad) {
    auto got = resolve_plugin_path(dir, rel);
    ASSERT_FALSE(got) << rel;
    EXPECT_EQ(got.error().display(), want);
  }
}

}  // namespace
}  // namespace sonvex_plugin
