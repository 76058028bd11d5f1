#pragma once
// The command line of sonvex-cli: program name, version, the command tree with
// every argument and help text, and the record that parsing produces.
//
// Exit behaviour of the parser: help and version go to standard output with
// exit code 0; a command line the tree rejects prints the parser's message and
// a usage line on standard error with exit code 2; the program, `settings`,
// `chain`, `server` and `plugin` given without a sub-command print their help
// on standard error with exit code 2. An operand or option value beginning
// with a hyphen is taken for an option: negative numbers follow "--".
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sonvex-cli/plugin_command.hpp"

namespace sonvex_cli {

inline constexpr const char* kProgramName = "sonvex-cli";

struct ServeCommand {
  std::optional<std::uint16_t> port;
  std::optional<std::string> mode;  // "wifi", "usb" or "web"
  std::optional<std::string> device;
  std::optional<std::string> bind;
  bool quiet = false;
  bool operator==(const ServeCommand&) const = default;
};
struct StatusCommand {
  bool operator==(const StatusCommand&) const = default;
};
struct StopCommand {
  bool operator==(const StopCommand&) const = default;
};
struct DevicesCommand {
  bool operator==(const DevicesCommand&) const = default;
};

struct SettingsGet {
  std::optional<std::string> key;
  bool operator==(const SettingsGet&) const = default;
};
struct SettingsSet {
  std::string key;
  std::string value;
  bool operator==(const SettingsSet&) const = default;
};
struct SettingsPath {
  bool operator==(const SettingsPath&) const = default;
};
using SettingsCommand = std::variant<SettingsGet, SettingsSet, SettingsPath>;

struct ChainList {
  bool operator==(const ChainList&) const = default;
};
struct ChainSet {
  std::string chain;
  bool operator==(const ChainSet&) const = default;
};
using ChainCommand = std::variant<ChainList, ChainSet>;

struct MicsCommand {
  bool install = false;
  bool operator==(const MicsCommand&) const = default;
};
struct AdbDevicesCommand {
  bool operator==(const AdbDevicesCommand&) const = default;
};

struct ServerGet {
  bool operator==(const ServerGet&) const = default;
};
struct ServerSet {
  std::string key;
  std::string value;
  bool operator==(const ServerSet&) const = default;
};
using ServerCommand = std::variant<ServerGet, ServerSet>;

struct ConfigCommand {
  bool operator==(const ConfigCommand&) const = default;
};

// In the order of the command tree.
using Commands = std::variant<ServeCommand, StatusCommand, StopCommand, DevicesCommand,
                              SettingsCommand, ChainCommand, MicsCommand, AdbDevicesCommand,
                              ServerCommand, ConfigCommand, PluginCommand>;

// What the parser prints and the code the process ends with, when the command
// line does not lead to a command (help, version, usage errors).
struct ParseExit {
  int code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

struct Cli {
  Commands command;

  // Parses the process arguments (the program path first). Help, version and
  // rejected command lines print and end the process here.
  [[nodiscard]] static Cli parse(int argc, char** argv);
};

// The same without printing or ending anything.
[[nodiscard]] std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace sonvex_cli
