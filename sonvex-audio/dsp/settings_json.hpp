#pragma once
// The JSON form of the processing settings, apart from the records so that code
// which only reads the settings does not parse the JSON library.
#include <expected>
#include <string>

#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/json_instances.hpp"

namespace sonvex_audio::dsp {

// JSON form: every member of kDspFields (settings_fields.hpp) in its order, the
// equalizer nested. Floats are stored as the widened f32; the configuration writer
// prints them in f32 form.
[[nodiscard]] nlohmann::ordered_json settings_to_json(const AudioDspSettings& settings);
[[nodiscard]] nlohmann::ordered_json equalizer_to_json(const EqualizerConfig& equalizer);

// Strict reading, member by member in the list's order; an absent member is refused,
// defaulted or emptied as its field says (today: the first thirteen and all three of
// `equalizer` are required; absent `outputBufferMs`, `processingChain`, `equalizer`
// give 300, an empty chain and the equalizer defaults). Unknown keys are skipped;
// null and wrong JSON types are refused; a float accepts any number within the f32
// range; `outputBufferMs` only an integer within u32. The first fault is the error,
// naming the member, e.g. "missing field `gain`".
[[nodiscard]] std::expected<AudioDspSettings, std::string> settings_from_json(
    const nlohmann::ordered_json& json);
[[nodiscard]] std::expected<EqualizerConfig, std::string> equalizer_from_json(
    const nlohmann::ordered_json& json);

}  // namespace sonvex_audio::dsp
