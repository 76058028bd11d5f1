#pragma once
// The fixed set of commands the web front end may invoke: each name with where it
// runs, whether it needs the server state, and its payload arguments in the order
// the handler takes them. The dispatch reads the arguments from this table, so a
// command's refusals never depend on its body.
//
// Thread: any; the table is constant.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace sonvex::app {

// Synchronous commands run on the calling thread, asynchronous ones as runtime tasks.
enum class RunKind { Sync, Async };

// What one payload argument accepts (see args.hpp for the readers).
enum class ArgKind {
  U16,           // an integer 0..65535
  Text,          // a string
  Bool,          // true or false
  TextOrNull,    // a string; null or a missing key: absent
  NumberOrNull,  // a number; null or a missing key: absent
  JsonValue,     // any value, null included
  AudioDspSettings,
  ServerPrefs,
  TrayMenuStrings,
  TrayState,
  BlurRectList,
  MenuNodeList,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

inline constexpr std::size_t kMaxArgs = 7;

struct CommandSpec {
  std::string_view name;
  RunKind run;
  bool takes_state;  // the injected server state, checked before any payload argument
  std::array<ArgSpec, kMaxArgs> args{};
  std::size_t arg_count = 0;

  [[nodiscard]] std::span<const ArgSpec> arguments() const { return {args.data(), arg_count}; }
};

// All commands, in the catalogue's order.
[[nodiscard]] std::span<const CommandSpec> catalogue();

// Exact, case-sensitive match; null for any other name.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

}  // namespace sonvex::app
