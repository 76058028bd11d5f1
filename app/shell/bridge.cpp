/*
 * Parses and checks what a page sends, and builds the texts that go back: replies, the per-window
 * script and event deliveries. The token given to bridge_script must be the one given to
 * parse_bridge_message, which tells the script's messages from others on the channel by it. Names,
 * labels and error texts are quoted as JSON here, while values, payloads and endpoints are pasted
 * in as they are, so callers must pass those as valid JSON.
 */
#include "app/shell/bridge.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <random>

#include "sonvex-audio/json_instances.hpp"

namespace sonvex::shell {

std::expected<BridgeMessage, BridgeRefusal> parse_bridge_message(std::string_view text,
                                                                 std::string_view token) {
  // Checked before parsing, so an oversized text costs no parse; exactly 16 MiB still passes.
  if (text.size() > kMaxBridgeMessage) return std::unexpected(BridgeRefusal::TooLarge);
  // With exceptions off, a syntax error gives a discarded value instead of a throw.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected(BridgeRefusal::Malformed);
  auto got = json.find("token");
  // The token is checked before the other fields, so an object lacking both token and kind is
  // refused as NoToken, not Malformed.
  if (got == json.end() || !got->is_string() || got->get_ref<const std::string&>() != token) {
    return std::unexpected(BridgeRefusal::NoToken);
  }
  auto kind = json.find("kind");
  auto name = json.find("name");
  if (kind == json.end() || !kind->is_string() || name == json.end() || !name->is_string()) {
    return std::unexpected(BridgeRefusal::Malformed);
  }
  BridgeMessage message;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "invoke") {
    message.kind = BridgeKind::Invoke;
  } else if (k == "shell") {
    message.kind = BridgeKind::Shell;
  } else if (k == "emit") {
    message.kind = BridgeKind::Emit;
  } else {
    return std::unexpected(BridgeRefusal::Malformed);
  }
  message.name = name->get<std::string>();
  auto args = json.find("args");
  if (args == json.end()) {
    // Only a missing key gets a default; an explicit null is kept and dumped as "null", also for
    // invoke.
    message.args = message.kind == BridgeKind::Emit ? "null" : "{}";
  } else {
    message.args = args->dump();
  }
  // A label that is not a string is ignored rather than refused.
  if (auto label = json.find("label"); label != json.end() && label->is_string()) {
    message.label = label->get<std::string>();
  }
  return message;
}

std::string_view refusal_text(BridgeRefusal refusal) {
  switch (refusal) {
    case BridgeRefusal::TooLarge:
      return "bridge message larger than 16 MiB";
    case BridgeRefusal::Malformed:
      return "malformed bridge message";
    case BridgeRefusal::NoToken:
      return "bridge message without the page token";
  }
  // Reached only by a value outside the enumerators.
  return "refused";
}

std::string bridge_reply_value(std::string_view value_json) {
  return fmt::format("{{\"ok\":true,\"value\":{}}}", value_json);
}

std::string bridge_reply_error(std::string_view text) {
  // Dumping the text as a JSON string escapes its quotes and line breaks, which would otherwise
  // end the string early or break the reply.
  return fmt::format("{{\"ok\":false,\"error\":{}}}", nlohmann::json(std::string(text)).dump());
}

std::string new_bridge_token() {
  std::random_device device;
  std::string token;
  // Each draw is 32 bits, zero-padded to eight digits (0x2a gives "0000002a"), so the length stays
  // fixed.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

std::string bridge_script(std::string_view label, std::string_view token,
                          const std::optional<std::string>& endpoints, bool composited) {
  // The token stays in this closure: page code can use the bridge, never read it.
  static constexpr std::string_view kBody = R"JS(
  const channel = window.webkit.messageHandlers.sonvex;
  const listeners = new Map();
  async function send(kind, name, args, target) {
    const message = { token, kind, name: String(name), args: args === undefined ? null : args };
    if (target !== undefined && target !== null) message.label = String(target);
    const reply = JSON.parse(await channel.postMessage(JSON.stringify(message)));
    if (!reply.ok) throw reply.error;
    return reply.value;
  }
  const bridge = Object.freeze({
    label,
    composited,
    invoke: (name, args) => send('invoke', name, args ?? {}),
    shell: (name, args) => send('shell', name, args ?? {}),
    emit: (event, payload, target) => send('emit', event, payload ?? null, target).then(() => undefined),
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = { handler };
      listeners.get(event).add(entry);
      return () => listeners.get(event)?.delete(entry);
    },
  });
  function deliver(events) {
    for (const [event, payload] of events) {
      for (const entry of [...(listeners.get(event) ?? [])]) {
        try {
          entry.handler(payload);
        } catch (error) {
          console.error('event handler failed:', error);
        }
      }
    }
  }
  Object.defineProperty(window, '__sonvex', { value: bridge, enumerable: false });
  Object.defineProperty(window, '__sonvexDeliver', { value: deliver, enumerable: false });
)JS";
  // The body is passed as an argument, so its braces are copied as they are; only those in the
  // format string itself are doubled. The function opened here is closed by the last append, after
  // the optional endpoints, which are therefore defined inside it.
  std::string script = fmt::format(
      "(() => {{\n  const label = {};\n  const token = {};\n  const composited = {};\n{}",
      nlohmann::json(std::string(label)).dump(), nlohmann::json(std::string(token)).dump(),
      composited ? "true" : "false", kBody);
  if (endpoints) {
    script += fmt::format(
        "  Object.defineProperty(window, '__SONVEX_ENDPOINTS__', {{ value: Object.freeze({}) "
        "}});\n",
        *endpoints);
  }
  script += "})();\n";
  return script;
}

std::string delivery_script(const std::vector<std::pair<std::string, std::string>>& events) {
  // The leading test makes the script do nothing on a page where the bridge was not defined.
  std::string script = "window.__sonvexDeliver && window.__sonvexDeliver([";
  bool first = true;
  for (const auto& [name, payload] : events) {
    if (!first) script += ',';
    first = false;
    script += fmt::format("[{},{}]", nlohmann::json(name).dump(), payload);
  }
  script += "]);";
  return script;
}

}  // namespace sonvex::shell
