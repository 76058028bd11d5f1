// plugin.json as a plugin folder or archive brings it: the strict reader and the
// manifest rules. Reading twice gives the same record, a record that passes the rules
// still passes them, and every refusal has a text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-plugin/manifest.hpp"
#include "sonvex-plugin/manifest_rules.hpp"
#include "sonvex-plugin/message_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = sonvex_plugin::PluginManifest::deserialize(text);
  auto checked = sonvex_plugin::manifest::parse_and_validate(text);
  if (!read) {
    SONVEX_FUZZ_CHECK(!checked.has_value());
    SONVEX_FUZZ_CHECK(!read.error().text().empty());
  } else {
    auto again = sonvex_plugin::PluginManifest::deserialize(text);
    SONVEX_FUZZ_CHECK(again.has_value() && *again == *read);
    const bool valid = sonvex_plugin::manifest::validate(*read).has_value();
    SONVEX_FUZZ_CHECK(valid == checked.has_value());
    if (checked) SONVEX_FUZZ_CHECK(*checked == *read);
  }
  // Messages name their target in the same kind of text.
  (void)sonvex_plugin::parse_message_target(text);
  return 0;
}
