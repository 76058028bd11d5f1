/*
 * Reads the text of a plugin manifest into a PluginManifest by describing a JSON object as a table
 * of Field entries, each pairing a key with a callback that stores the value.
 * PluginManifest::deserialize builds the outermost table over a local manifest, and nested objects
 * go through the read_* functions, which build smaller tables in the same way. Callbacks hold
 * references to their targets, so a target has to stay in place until the read has ended. Reader
 * errors are handed up unchanged, so the caller gets a complete manifest or an error, never a
 * half-filled record. What the values mean is not judged here.
 */
#include "sonvex-plugin/manifest.hpp"

#include <array>
#include <functional>

namespace sonvex_plugin {
namespace {

using json::Field;
using json::Read;
using json::Reader;

// The positions in both name tables must match the enumerators of PluginRuntime and PluginKind.
// Reading casts an index from the table to the enum, and to_string casts back: "wasm" is index 1,
// which is PluginRuntime::Wasm. Inserting a name in the middle of one side alone would silently
// shift the meanings after it.
constexpr std::array<std::string_view, 2> kRuntimes = {"native", "wasm"};
constexpr std::array<std::string_view, 4> kKinds = {"utility", "dsp", "ui", "bridge"};

// Carries an error from a typed result, such as a failed string or number read, over to the
// Read<void> that a Field callback must return.
Read<void> fail(const json::ReadError& e) { return std::unexpected(e); }

// The callback keeps a reference to `out`, so the Field must not outlive that string. Null gets no
// special treatment here: it reaches r.string() like every other value. A key that is not required
// and not present leaves the member's initial value standing.
Field text(std::string_view key, std::string& out, bool required = false) {
  return {key, {}, required, [&out](Reader& r) -> Read<void> {
            auto s = r.string();
            if (!s) return fail(s.error());
            out = std::move(*s);
            return {};
          }};
}

// Differs from text() in that null is accepted and clears the target, so null and a missing key
// both end as nullopt, while "" is kept as a present, empty string. The alias is a second spelling
// of the key.
Field optional_text(std::string_view key, std::optional<std::string>& out,
                    std::string_view alias = {}) {
  return {key, alias, false, [&out](Reader& r) -> Read<void> {
            // take_null() has two layers: the outer result says whether reading failed, the inner
            // bool whether a null was there. Both need testing before the string is read.
            auto null = r.take_null();
            if (!null) return fail(null.error());
            if (*null) {
              out.reset();
              return {};
            }
            auto s = r.string();
            if (!s) return fail(s.error());
            out = std::move(*s);
            return {};
          }};
}

// There is no null branch, and a missing key keeps the default of the struct member. That matters
// for UiPanel::sidebar, which starts as true, unlike the other flags.
Field boolean(std::string_view key, bool& out) {
  return {key, {}, false, [&out](Reader& r) -> Read<void> {
            auto b = r.boolean();
            if (!b) return fail(b.error());
            out = *b;
            return {};
          }};
}

// Keeps a bound of 0 distinct from no bound: 0 is stored as a present value, and null clears the
// optional.
Field optional_number(std::string_view key, std::optional<double>& out) {
  return {key, {}, false, [&out](Reader& r) -> Read<void> {
            auto null = r.take_null();
            if (!null) return fail(null.error());
            if (*null) {
              out.reset();
              return {};
            }
            auto n = r.f64();
            if (!n) return fail(n.error());
            out = *n;
            return {};
          }};
}

Field text_list(std::string_view key, std::vector<std::string>& out) {
  return {key, {}, false, [&out](Reader& r) -> Read<void> {
            // Clearing first makes the result hold this array's elements alone, whatever the
            // vector held before. If an element fails, the earlier ones remain in the vector, but
            // the error ends the whole read and the manifest is dropped.
            out.clear();
            return r.list("a sequence", [&out](Reader& e) -> Read<void> {
              auto s = e.string();
              if (!s) return fail(s.error());
              out.push_back(std::move(*s));
              return {};
            });
          }};
}

Field text_map(std::string_view key, std::string_view alias,
               std::unordered_map<std::string, std::string>& out) {
  return {key, alias, false, [&out](Reader& r) -> Read<void> {
            out.clear();
            return r.map("a map", [&out](Reader& e, std::string tag) -> Read<void> {
              auto s = e.string();
              if (!s) return fail(s.error());
              // Assignment through operator[] means a tag that occurs twice keeps its later text,
              // where emplace would keep the first.
              out[std::move(tag)] = std::move(*s);
              return {};
            });
          }};
}

// A kept value of any type; null reads as absent.
Field any_value(std::string_view key, std::optional<nlohmann::json>& out) {
  return {key, {}, false, [&out](Reader& r) -> Read<void> {
            auto v = r.any();
            if (!v) return fail(v.error());
            // The value is read whole before the test, so only a JSON null counts as absent.
            // Values such as false, 0, "" and {} are kept. This upholds the "never JSON null"
            // promise of the members filled through here.
            if (v->is_null()) {
              out.reset();
            } else {
              out = std::move(*v);
            }
            return {};
          }};
}

// Reads one element of the "panels" array. The three texts are required, so a panel lacking one of
// them fails the manifest as a whole rather than being skipped.
Read<void> read_panel(Reader& r, UiPanel& p) {
  const Field fields[] = {text("id", p.id, true), text("label", p.label, true),
                          text("entry", p.entry, true), boolean("sidebar", p.sidebar)};
  return r.record("struct UiPanel", fields);
}

Read<void> read_ui(Reader& r, UiDescriptor& ui) {
  const Field fields[] = {text("route", ui.route, true),
                          text("label", ui.label, true),
                          optional_text("entry", ui.entry),
                          {"panels", {}, false, [&ui](Reader& pr) -> Read<void> {
                             ui.panels.clear();
                             return pr.list("a sequence", [&ui](Reader& e) -> Read<void> {
                               // A fresh panel for each element lets keys missing from one panel
                               // fall back to the defaults instead of inheriting from the panel
                               // before. It is appended only after it has been read completely.
                               UiPanel panel;
                               if (auto done = read_panel(e, panel); !done) return done;
                               ui.panels.push_back(std::move(panel));
                               return {};
                             });
                           }}};
  return r.record("struct UiDescriptor", fields);
}

Read<void> read_dsp(Reader& r, DspDescriptor& dsp) {
  const Field fields[] = {optional_text("insertAfter", dsp.insert_after),
                          boolean("first", dsp.first),
                          {"frameSize",
                           {},
                           false,
                           [&dsp](Reader& fr) -> Read<void> {
                             // Null means no frame size was stated. Otherwise an unsigned 64-bit
                             // read is used, and a 0 is stored as a present value rather than
                             // being turned into absence.
                             auto null = fr.take_null();
                             if (!null) return fail(null.error());
                             if (*null) {
                               dsp.frame_size.reset();
                               return {};
                             }
                             auto n = fr.u64();
                             if (!n) return fail(n.error());
                             dsp.frame_size = *n;
                             return {};
                           }},
                          boolean("realtimeSafe", dsp.realtime_safe),
                          boolean("allowMultipleNodes", dsp.allow_multiple_nodes)};
  return r.record("struct DspDescriptor", fields);
}

Read<void> read_option(Reader& r, ConfigOption& o) {
  const Field fields[] = {text("value", o.value, true), optional_text("label", o.label)};
  return r.record("struct ConfigOption", fields);
}

// Only "key" is required. "fieldType" goes through text(), so leaving it out keeps "string" from
// the struct, while an explicit "" overwrites that and is later refused by validate_schema.
Read<void> read_field(Reader& r, ConfigField& f) {
  const Field fields[] = {text("key", f.key, true),
                          text("fieldType", f.field_type),
                          optional_text("label", f.label),
                          optional_text("description", f.description),
                          any_value("default", f.default_value),
                          optional_number("min", f.min),
                          optional_number("max", f.max),
                          optional_number("step", f.step),
                          {"options", {}, false, [&f](Reader& orr) -> Read<void> {
                             f.options.clear();
                             return orr.list("a sequence", [&f](Reader& e) -> Read<void> {
                               ConfigOption option;
                               if (auto done = read_option(e, option); !done) return done;
                               f.options.push_back(std::move(option));
                               return {};
                             });
                           }}};
  return r.record("struct ConfigField", fields);
}

// Since "fields" is not required, an empty object gives a present schema with no fields, which
// differs from an absent schema.
Read<void> read_schema(Reader& r, ConfigSchema& s) {
  const Field fields[] = {{"fields", {}, false, [&s](Reader& fr) -> Read<void> {
                             s.fields.clear();
                             return fr.list("a sequence", [&s](Reader& e) -> Read<void> {
                               ConfigField field;
                               if (auto done = read_field(e, field); !done) return done;
                               s.fields.push_back(std::move(field));
                               return {};
                             });
                           }}};
  return r.record("struct ConfigSchema", fields);
}

// A dependency needs only its id. A missing version stays empty, which places no bound, and a
// missing "optional" makes the dependency mandatory.
Read<void> read_dependency(Reader& r, PluginDependency& d) {
  const Field fields[] = {text("id", d.id, true), text("version", d.version),
                          boolean("optional", d.optional)};
  return r.record("struct PluginDependency", fields);
}

// A section that null leaves absent.
template <class T>
Field section(std::string_view key, std::optional<T>& out, Read<void> (*read)(Reader&, T&)) {
  // `out` is captured by reference but `read` by value: the function pointer is a parameter that
  // is gone once section() returns, while the callback runs later.
  return {key, {}, false, [&out, read](Reader& r) -> Read<void> {
            auto null = r.take_null();
            if (!null) return fail(null.error());
            if (*null) {
              out.reset();
              return {};
            }
            // The section is built in a local and moved over only on success, so a failed read
            // never leaves a partly filled section in the optional. A new T also gives keys that
            // are not present their defaults.
            T value;
            if (auto done = read(r, value); !done) return done;
            out = std::move(value);
            return {};
          }};
}

}  // namespace

// Indexes the table without a range check, so the value must be a declared enumerator.
std::string_view to_string(PluginRuntime runtime) {
  return kRuntimes[static_cast<std::size_t>(runtime)];
}

std::string_view to_string(PluginKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The table points into `m`, so `m` must be neither moved nor returned before read_document has
// finished. Required here are id, name, version, runtime and entry; the other keys may be missing
// and then keep the member defaults.
json::Read<PluginManifest> PluginManifest::deserialize(std::string_view text_in) {
  PluginManifest m;
  const Field fields[] = {text("id", m.id, true),
                          text("name", m.name, true),
                          text("version", m.version, true),
                          optional_text("author", m.author),
                          optional_text("description", m.description),
                          {"runtime",
                           {},
                           true,
                           [&m](Reader& r) -> Read<void> {
                             // variant() yields the position of the matched name in kRuntimes,
                             // which the cast turns into the enumerator.
                             auto v = r.variant(kRuntimes);
                             if (!v) return fail(v.error());
                             m.runtime = static_cast<PluginRuntime>(*v);
                             return {};
                           }},
                          text("entry", m.entry, true),
                          text_list("platforms", m.platforms),
                          {"apiVersion",
                           {},
                           false,
                           [&m](Reader& r) -> Read<void> {
                             // A manifest without this key keeps api_version at 2. The range
                             // accepted is decided afterwards by manifest::validate, so 0 or 3
                             // still read successfully here.
                             auto v = r.u32();
                             if (!v) return fail(v.error());
                             m.api_version = *v;
                             return {};
                           }},
                          text_list("capabilities", m.capabilities),
                          {"kind",
                           {},
                           false,
                           [&m](Reader& r) -> Read<void> {
                             // Without a "kind" key the plugin stays PluginKind::Utility,
                             // whichever sections it carries.
                             auto v = r.variant(kKinds);
                             if (!v) return fail(v.error());
                             m.kind = static_cast<PluginKind>(*v);
                             return {};
                           }},
                          section<UiDescriptor>("ui", m.ui, read_ui),
                          section<DspDescriptor>("dsp", m.dsp, read_dsp),
                          any_value("config", m.config),
                          optional_text("license", m.license),
                          optional_text("homepage", m.homepage),
                          optional_text("repository", m.repository),
                          text_list("keywords", m.keywords),
                          optional_text("minHostVersion", m.min_host_version),
                          optional_text("icon", m.icon),
                          text_list("arches", m.arches),
                          text_map("nameI18n", "name_i18n", m.name_i18n),
                          text_map("descriptionI18n", "description_i18n", m.description_i18n),
                          {"dependencies",
                           {},
                           false,
                           [&m](Reader& r) -> Read<void> {
                             m.dependencies.clear();
                             return r.list("a sequence", [&m](Reader& e) -> Read<void> {
                               PluginDependency d;
                               if (auto done = read_dependency(e, d); !done) return done;
                               m.dependencies.push_back(std::move(d));
                               return {};
                             });
                           }},
                          section<ConfigSchema>("configSchema", m.config_schema, read_schema),
                          optional_text("downloadUrl", m.download_url, "download_url"),
                          optional_text("updateUrl", m.update_url)};
  // The lambda borrows `fields` and `m`, which is sound because it runs inside this call. An error
  // from the read replaces the manifest altogether.
  auto done = json::read_document(
      text_in, [&](Reader& r) { return r.record("struct PluginManifest", fields); });
  if (!done) return std::unexpected(done.error());
  return m;
}

}  // namespace sonvex_plugin
