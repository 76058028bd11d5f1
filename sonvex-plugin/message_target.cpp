/*
 * Turns JSON text into a MessageTarget, with the shared JSON reader doing the parsing. Field
 * callbacks store the tag and plugin id in local optionals, and the target is filled in only after
 * the whole record has been read.
 */
#include "sonvex-plugin/message_target.hpp"

#include <array>

#include "sonvex-plugin/json_reader.hpp"

namespace sonvex_plugin {
namespace {

// The order must match MessageTarget::Kind, because the index of the matched tag is cast to it:
// "remote" is index 1, Kind::Remote.
constexpr std::array<std::string_view, 3> kTags = {"local", "remote", "broadcast"};

}  // namespace

std::expected<MessageTarget, std::string> parse_message_target(std::string_view text) {
  using json::Read;
  using json::Reader;
  MessageTarget target;
  std::optional<std::size_t> tag;
  std::optional<std::string> plugin_id;
  // The order also defines the array form, so type comes first and pluginId second.
  const json::Field fields[] = {{"type",
                                 {},
                                 true,
                                 [&](Reader& r) -> Read<void> {
                                   auto v = r.variant(kTags);
                                   if (!v) return std::unexpected(v.error());
                                   tag = *v;
                                   return {};
                                 }},
                                {"pluginId", {}, false, [&](Reader& r) -> Read<void> {
                                   auto s = r.string();
                                   if (!s) return std::unexpected(s.error());
                                   plugin_id = std::move(*s);
                                   return {};
                                 }}};
  auto done = json::read_document(text, [&](Reader& r) -> Read<void> {
    if (auto rec = r.record("internally tagged enum MessageTarget", fields); !rec) return rec;
    const auto kind = static_cast<MessageTarget::Kind>(*tag);
    // Whether the id is needed depends on the tag, and pluginId may come before type, so the check
    // has to wait until the record is complete.
    if (kind != MessageTarget::Kind::Broadcast && !plugin_id) {
      return std::unexpected(r.error("missing field `pluginId`"));
    }
    target.kind = kind;
    if (kind != MessageTarget::Kind::Broadcast) target.plugin_id = std::move(*plugin_id);
    return {};
  });
  if (!done) return std::unexpected(done.error().text());
  return target;
}

}  // namespace sonvex_plugin
