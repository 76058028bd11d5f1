// Mutated manifests, state files and message targets: the readers must never crash,
// and every refusal must carry a position inside the text. The seed is printed;
// SONVEX_MUTATION_SEED=N repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "sonvex-plugin/manifest.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/message_target.hpp"
#include "sonvex-plugin/state_file.hpp"

namespace sonvex_plugin {
namespace {

// Each round mutates all three seed texts once, so a full run reads 15000 mutated inputs.
constexpr int kRounds = 5000;

// Valid as it stands, with many shapes in one text: nested and unknown members, null, an escape,
// an exponent, and dependencies as both object and array. An edit can so land in many different
// places of the reader.
const char* const kManifest = R"({
  "id": "tools.pitch-shift2", "name": "Pitch", "version": "1.0.0-beta.1+build.5",
  "author": null, "runtime": "native", "entry": "bin/plugin", "platforms": ["linux"],
  "apiVersion": 2, "capabilities": ["dsp.node", "audio.state"], "kind": "dsp",
  "ui": {"route": "buttons", "label": "P", "panels": [{"id": "p", "label": "P", "entry": "p.html"}]},
  "dsp": {"insertAfter": "AEC", "first": true, "frameSize": 480, "realtimeSafe": true},
  "config": {"a": [1, 2.5, "x", {"b": null}]}, "nameI18n": {"zh-CN": "\u97f3"},
  "dependencies": [{"id": "c.d", "version": ">=1.2, <2"}, ["e.f"]],
  "configSchema": {"fields": [{"key": "k", "fieldType": "select", "options": [["v", "V"]],
                               "min": 0, "max": 1e1, "default": true}]},
  "minHostVersion": "2.2.3-rc.1", "unknown": {"deep": [[[[]]]]}, "download_url": "u"
})";
const char* const kState =
    R"({"a.b": {"enabled": true, "config": {"k": [1, {"x": "y"}], "n": -2.5e3}}, "c.d": [false]})";
const char* const kTarget = R"({"pluginId": "a.b", "type": "local", "x": [true]})";

// The environment variable wins over a random seed. Text without leading digits counts as 0, and
// only the low 32 bits are kept.
std::uint32_t seed() {
  if (const char* env = std::getenv("SONVEX_MUTATION_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10));
  }
  return std::random_device{}();
}

std::string mutate(std::string text, std::mt19937& rng) {
  // JSON punctuation, number characters and the letters of true, false and null, plus a control
  // character, a byte that UTF-8 never uses and a lead byte that needs a successor.
  static const std::string kAlphabet = "{}[]:,\"\\ \n0123456789.-+eEtrufalsn\x01\xff\xc3";
  const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  // The text may become empty after an erase or a cut at 0; the loop then stops, since the range 0
  // to size() - 1 would wrap around.
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
    const char ch =
        kAlphabet[std::uniform_int_distribution<std::size_t>(0, kAlphabet.size() - 1)(rng)];
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0:
        text[at] = ch;
        break;
      case 1:
        text.erase(at, 1);
        break;
      case 2:
        text.insert(at, 1, ch);
        break;
      case 3: {  // repeat a piece, as a doubled key or a deeper nesting would
        const std::size_t len = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
        // substr stops at the end of the text and returns a copy, so inserting it into the same
        // string is fine. With "abcdef", at 2 and len 3, the result is "abcdecdef".
        text.insert(at, text.substr(at, len));
        break;
      }
      default:
        // Cuts the text off, as an incomplete file would be.
        text.resize(at);
    }
  }
  return text;
}

// "… at line L column C" with L and C inside the text. Read by hand: GCC 12's <regex>
// warns under the sanitizers' build, which treats warnings as errors.
std::optional<std::pair<unsigned long, unsigned long>> position_of(const std::string& error) {
  // Searches from the back, so the same words earlier in the message are not taken for the
  // position.
  const auto at = error.rfind(" at line ");
  if (at == std::string::npos) return std::nullopt;
  unsigned long line = 0, column = 0;
  int used = 0;
  if (std::sscanf(error.c_str() + at, " at line %lu column %lu%n", &line, &column, &used) != 2 ||
      at + static_cast<std::size_t>(used) != error.size()) {
    return std::nullopt;
  }
  return std::pair{line, column};
}

void expect_position(const std::string& error, const std::string& text) {
  const auto position = position_of(error);
  // Leaves only this function on failure; the caller's loop notices through HasFailure.
  ASSERT_TRUE(position) << error;
  const auto [line, column] = *position;
  const auto lines = static_cast<unsigned long>(std::count(text.begin(), text.end(), '\n')) + 1;
  EXPECT_GE(line, 1u) << error;
  EXPECT_LE(line, lines) << error;
  // A loose bound that uses the whole text's length instead of the line's; the extra one allows a
  // position just past the end.
  EXPECT_LE(column, text.size() + 1) << error;
}

// All three texts draw from one generator, so adding, removing or reordering a mutate call changes
// every later input for a given seed. The result of parse_state is dropped: that reader only has
// to return.
TEST(InputMutation, EveryRefusalCarriesItsPosition) {
  const std::uint32_t s = seed();
  std::cout << "mutation seed " << s << " (SONVEX_MUTATION_SEED=" << s << " repeats it)\n";
  RecordProperty("seed", std::to_string(s));
  std::mt19937 rng(s);
  // The unchanged texts must be accepted first, or later refusals would say nothing about the
  // mutations.
  ASSERT_TRUE(PluginManifest::deserialize(kManifest));
  ASSERT_TRUE(parse_state(kState));
  ASSERT_TRUE(parse_message_target(kTarget));
  for (int i = 0; i < kRounds; ++i) {
    const std::string manifest = mutate(kManifest, rng);
    auto read = PluginManifest::deserialize(manifest);
    if (!read) expect_position(read.error().text(), manifest);
    auto checked = manifest::parse_and_validate(manifest);
    // Only refusals of this kind are held to carry a position; other kinds pass unchecked.
    if (!checked && checked.error().kind == PluginErrorKind::InvalidManifest) {
      expect_position(checked.error().text, manifest);
    }
    (void)parse_state(mutate(kState, rng));
    const std::string target = mutate(kTarget, rng);
    if (auto t = parse_message_target(target); !t) expect_position(t.error(), target);
    // Stops at the first bad round, so the output holds one failing manifest and not thousands.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << s << ", round " << i << ", manifest:\n" << manifest;
      return;
    }
  }
}

}  // namespace
}  // namespace sonvex_plugin
