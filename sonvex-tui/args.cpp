/*
 * Turns the command line into ServeArgs, or into a ParseExit holding a status and text to print.
 * CLI11 does the parsing and reports help, version and errors as exceptions, which are caught
 * here. The port stays text until parsing has succeeded, and parse_port both validates and
 * converts it.
 */
#include "sonvex-tui/args.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <optional>

#include "sonvex-protocol/version.hpp"

namespace sonvex_tui {
namespace {

// The whole text must be digits: "80x", "-1" and an empty string are refused, as is 70000, while 0
// is accepted.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::variant<sonvex_core::terminal::ServeArgs, ParseExit> parse_args(
    const std::vector<std::string>& args) {
  CLI::App app{"Sonvex interactive terminal audio server", "sonvex-tui"};
  app.set_version_flag("-V,--version",
                       fmt::format("sonvex-tui {}", sonvex_protocol::program_version()));
  std::optional<std::string> port;
  sonvex_core::terminal::ServeArgs out;
  app.add_option("--port", port, "音频服务器端口（UDP 端口自动 +1，默认读共享 server.json）")
      ->option_text("PORT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (parse_port(text)) return {};
            return fmt::format("invalid value '{}' (expected a port from 0 to 65535)", text);
          },
          "", "port"));
  app.add_option("--mode", out.mode, "服务模式：wifi | usb | web（默认读共享 server.json）")
      ->option_text("MODE [possible values: wifi, usb, web]")
      ->check(CLI::IsMember({"wifi", "usb", "web"}));
  app.add_option("--device", out.device, "指定输出音频设备名称")->option_text("DEVICE");
  app.add_option("--bind", out.bind, "绑定地址")->option_text("BIND");

  std::vector<const char*> argv;
  // These pointers borrow from args, which outlives the parse. The first entry is taken as the
  // program name.
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // Help and version are themselves ParseErrors in CLI11, so they must be caught before the
    // general handler, which would return status 2.
    return ParseExit{0, app.help(), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, fmt::format("{}\n", e.what()), {}};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, {}, fmt::format("error: {}\n\n{}", e.what(), app.help())};
  }
  // The validator has already accepted this text, so the conversion yields a value.
  if (port) out.port = parse_port(*port);
  return out;
}

}  // namespace sonvex_tui
