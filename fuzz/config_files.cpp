// The configuration files as load_json reads them (the store's strict JSON, then the
// file's decoder): server.json, settings.json, ui.json and theme.json, picked by the
// first byte. A record that decodes is saved in the store's layout and loads back to
// the same record; settings are compared after sanitising, as both directions do.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/dsp/settings_json.hpp"
#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/config/ui_prefs.hpp"

namespace config = sonvex_core::config;

namespace {

// Decodes, saves and decodes again: the second record equals the first.
template <class Decode, class Encode>
void round_trip(const config::Json& json, Decode decode, Encode encode) {
  auto record = decode(json);
  if (!record) {
    SONVEX_FUZZ_CHECK(!record.error().empty());
    return;
  }
  const std::string saved = config::write_json_text(encode(*record));
  if (saved.empty()) return;  // a text that is not UTF-8: the save reports it
  auto reread = config::parse_json_text(saved);
  SONVEX_FUZZ_CHECK(reread.has_value());
  auto again = decode(*reread);
  SONVEX_FUZZ_CHECK(again.has_value());
  SONVEX_FUZZ_CHECK(*again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto json = config::parse_json_text(text);
  if (!json) {
    SONVEX_FUZZ_CHECK(!json.error().empty());
    return 0;
  }
  switch (data[0] % 4) {
    case 0:
      round_trip(*json, config::ServerPrefs::from_json, [](const auto& r) { return r.to_json(); });
      break;
    case 1:
      round_trip(
          *json,
          [](const config::Json& j) {
            auto settings = sonvex_audio::dsp::settings_from_json(j);
            if (settings) settings->sanitize(sonvex_audio::dsp::AecSupport{});
            return settings;
          },
          [](const auto& r) { return config::Json(sonvex_audio::dsp::settings_to_json(r)); });
      break;
    case 2:
      round_trip(*json, config::UiPrefs::from_json, [](const auto& r) { return r.to_json(); });
      break;
    default:
      round_trip(*json, config::ThemeColors::from_json, [](const auto& r) { return r.to_json(); });
      break;
  }
  return 0;
}
