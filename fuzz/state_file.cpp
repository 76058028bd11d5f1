// plugin-state.json: any text reads as a state or as nothing; a state that reads is
// written in the file's layout and reads back to the same state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-plugin/state_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = sonvex_plugin::parse_state(text);
  if (!state) return 0;
  const auto document = sonvex_plugin::state_document(*state);
  std::string written;
  try {
    written = document.dump(2);
  } catch (const nlohmann::json::exception&) {
    return 0;  // text that is not UTF-8 has no JSON form
  }
  auto again = sonvex_plugin::parse_state(written);
  SONVEX_FUZZ_CHECK(again.has_value());
  SONVEX_FUZZ_CHECK(*again == *state);
  return 0;
}
