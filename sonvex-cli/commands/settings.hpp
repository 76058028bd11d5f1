#pragma once
// settings get/set/path and chain list/set: reading and changing
// settings.json one key at a time. Each command loads the file, works on its
// own copy and saves at most once; a running server is not told.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-audio/json_instances.hpp"
#include "sonvex-cli/commands/console.hpp"
#include "sonvex-cli/commands/failure.hpp"

namespace sonvex_cli::commands {

// The typed form of a settings value: a whole number within the signed 64-bit
// range, else a floating-point number (infinite and not-a-number become
// null), else true or false, else the text itself.
[[nodiscard]] nlohmann::json typed_value(std::string_view text);

// Without a key the whole record as JSON; with one "KEY = VALUE" in compact
// JSON. An unknown key is named on err and fails with "unknown setting: {}".
[[nodiscard]] std::expected<void, std::string> settings_get(std::optional<std::string_view> key,
                                                            const Console& console = {});

using AecSupportCheck = std::function<sonvex_audio::dsp::AecSupport()>;

// Replaces one key with the typed value on top of what settings.json holds now and
// prints "KEY = VALUE" with the stored value. Refused with kRefusedExit, nothing
// saved: an unknown key (the text lists the keys), a value of the wrong kind (the
// reader's text), a number outside its field's range (dsp::kDspFields), an nsType
// naming no engine. Failed with kFailedExit: switching aecEnabled on while echo
// cancellation cannot run ("AEC is unavailable: {reason}"), a failed save. With a
// server running, a note on err says the change applies at its next start.
[[nodiscard]] Outcome settings_set(
    std::string_view key, std::string_view value, const Console& console = {},
    const AecSupportCheck& aec_support = sonvex_audio::dsp::aec_support);

// When a front end holds the mode lock (a server may be running), says on err
// that it keeps `what` and the saved change reaches it only at its next start.
void note_running_server(const Console& console, std::string_view what = "its current settings");

// The path of settings.json; nothing is created or read.
void settings_path(const Console& console = {});

void chain_list(const Console& console = {});

// The operand cut at every ",", each piece trimmed of white space, empty
// pieces dropped.
[[nodiscard]] std::vector<std::string> split_chain(std::string_view operand);

// Stores the entries as processingChain (an "AEC" repeated while the chain
// starts with "AEC" is left out), then lists the saved chain. Fails with
// "empty chain" for no entries, or with the save's error; refuses an entry that
// names no stage, listing the stage names.
[[nodiscard]] Outcome chain_set(const std::vector<std::string>& entries,
                                const Console& console = {});

}  // namespace sonvex_cli::commands
