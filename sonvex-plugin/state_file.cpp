/*
 * Turns the saved plugin state from text into a PluginState map and back into a JSON document.
 * read_state_file loads the bytes and hands them to parse_state, which accepts the text as a whole
 * or not at all; state_document builds the document that a saver can write. Parsing runs through
 * json::Reader callbacks that fill the records by reference.
 */
#include "sonvex-plugin/state_file.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "sonvex-plugin/json_reader.hpp"

namespace sonvex_plugin {

std::optional<PluginState> parse_state(std::string_view text) {
  using json::Read;
  using json::Reader;
  PluginState state;
  auto done = json::read_document(text, [&](Reader& r) {
    return r.map("a map", [&](Reader& rr, std::string id) -> Read<void> {
      PluginPersistedState record;
      // The callbacks write into the record of this one id. The order of the table is also the
      // order in the array form: [false, {"z": 1}] sets enabled first, then config.
      const json::Field fields[] = {{"enabled",
                                     {},
                                     false,
                                     [&](Reader& fr) -> Read<void> {
                                       auto b = fr.boolean();
                                       if (!b) return std::unexpected(b.error());
                                       record.enabled = *b;
                                       return {};
                                     }},
                                    {"config",
                                     {},
                                     false,
                                     [&](Reader& fr) -> Read<void> {
                                       record.config = nlohmann::json::object();
                                       return fr.map(
                                           "a map", [&](Reader& vr, std::string key) -> Read<void> {
                                             auto v = vr.any();
                                             if (!v) return std::unexpected(v.error());
                                             record.config[std::move(key)] = std::move(*v);
                                             return {};
                                           });
                                     }},
                                    {"starting", {}, false, [&](Reader& fr) -> Read<void> {
                                       auto b = fr.boolean();
                                       if (!b) return std::unexpected(b.error());
                                       record.starting = *b;
                                       return {};
                                     }}};
      // One record that fails ends the whole read, so parse_state returns nullopt even when
      // earlier ids were good.
      if (auto rec = rr.record("struct PluginPersistedState", fields); !rec) return rec;
      state[std::move(id)] = std::move(record);  // a repeated id: the later record counts
      return {};
    });
  });
  if (!done) return std::nullopt;
  return state;
}

StateFileRead read_state_file(const std::filesystem::path& path) {
  // Only a regular file can be kept aside; anything else makes the save fail instead.
  std::error_code ec;
  // A missing path, a folder or a failed lookup (ec is not looked at) gives an empty state with
  // unreadable left false.
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  // For an empty file in stays good, since only buf records that nothing was inserted; the empty
  // text then fails in parse_state and is flagged as unreadable below.
  if (!in || in.bad()) return {{}, true};
  auto state = parse_state(std::move(buf).str());
  if (!state) return {{}, true};
  return {std::move(*state), false};
}

nlohmann::ordered_json state_document(const PluginState& state) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [id, record] : state) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["enabled"] = record.enabled;
    // config holds its keys sorted and ordered_json keeps them in the order it receives them, so
    // they are written in byte order.
    entry["config"] = nlohmann::ordered_json(record.config);
    if (record.starting) entry["starting"] = true;
    doc[id] = std::move(entry);
  }
  return doc;
}

}  // namespace sonvex_plugin
