/*
 * Copies the displayable part of a plugin manifest into a PluginPreview and writes that preview as
 * compact JSON by hand, which keeps the members in a fixed order.
 */
#include "sonvex-core/plugins/install/plugin_preview.hpp"

#include "sonvex-plugin/json_text.hpp"

namespace sonvex_core::plugins::install {
namespace {

// The comma depends on `out` starting as a lone "{": at size 1 the member is the first and gets
// none, at any greater size one is put in front.
void member(std::string& out, const char* key, const std::string& value) {
  if (out.size() > 1) out += ',';
  sonvex_plugin::json::append_string(out, key);
  out += ':';
  sonvex_plugin::json::append_string(out, value);
}

}  // namespace

PluginPreview make_preview(const sonvex_plugin::PluginManifest& manifest) {
  // Filled by position, so the order here must follow the struct's; two swapped strings would
  // still compile.
  return PluginPreview{manifest.id,
                       manifest.name,
                       manifest.version,
                       manifest.author,
                       manifest.description,
                       std::string(sonvex_plugin::to_string(manifest.runtime)),
                       std::string(sonvex_plugin::to_string(manifest.kind)),
                       manifest.capabilities,
                       manifest.license,
                       manifest.homepage};
}

std::string to_json(const PluginPreview& p) {
  std::string out = "{";
  member(out, "id", p.id);
  member(out, "name", p.name);
  member(out, "version", p.version);
  if (p.author) member(out, "author", *p.author);
  if (p.description) member(out, "description", *p.description);
  member(out, "runtime", p.runtime);
  member(out, "kind", p.kind);
  // The comma can be written outright because id, name and version always come before it. An empty
  // list still gives "[]", unlike an absent optional.
  out += ",\"capabilities\":[";
  for (std::size_t i = 0; i < p.capabilities.size(); ++i) {
    if (i > 0) out += ',';
    sonvex_plugin::json::append_string(out, p.capabilities[i]);
  }
  out += ']';
  if (p.license) member(out, "license", *p.license);
  if (p.homepage) member(out, "homepage", *p.homepage);
  out += '}';
  return out;
}

}  // namespace sonvex_core::plugins::install
