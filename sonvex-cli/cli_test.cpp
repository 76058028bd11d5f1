/*
 * Runs the command-line parser inside the test process, through the call that returns its result
 * instead of printing and exiting. Two tables drive most of it: one pairs command lines with the
 * record they must produce, the other pairs refused command lines with a piece of the error text.
 * The remaining tests look at version, help and missing sub-commands, where both the exit code and
 * the chosen stream matter. Each test hands over only the words after the program name; shared
 * helpers add the program path and unwrap the outcome, failing the test when it is of the other
 * kind.
 */
#include "sonvex-cli/cli.hpp"

#include <gtest/gtest.h>

namespace sonvex_cli {
namespace {

// The parser expects the program path as the first argument, so it is put in front here: {"serve"}
// becomes {"/usr/bin/sonvex-cli", "serve"}. The vector is taken by value, which leaves the test
// table's own words untouched.
std::variant<Cli, ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/sonvex-cli");
  return parse_command_line(words);
}

// Unwraps a successful parse. ADD_FAILURE records the failure but does not leave the function, so
// some record must still be returned; the test has failed by then, even where the wanted record is
// a StatusCommand.
Commands command_of(std::vector<std::string> words) {
  auto parsed = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    ADD_FAILURE() << "exit " << exit->code << ": " << exit->err;
    return StatusCommand{};
  }
  return std::get<Cli>(parsed).command;
}

// The counterpart of command_of for help, version and errors. If the words parse into a command,
// the returned ParseExit has code 0 and empty texts, but the failure recorded before it keeps a
// check for code 0 from passing unnoticed.
ParseExit exit_of(std::vector<std::string> words) {
  auto parsed = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
  ADD_FAILURE() << "parsed into a command";
  return {};
}

// One row of the accepted table. The name becomes part of the test's name, so it has to be unique
// within the table and use only letters, digits and underscores.
struct Accepted {
  const char* name;
  std::vector<std::string> words;
  Commands want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Accepted. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class ParsesInto : public ::testing::TestWithParam<Accepted> {};

TEST_P(ParsesInto, TheRecord) {
  auto got = command_of(GetParam().words);
  // Compared first so that a wrong command shows both variant positions in the failure message;
  // the check continues either way.
  EXPECT_EQ(got.index(), GetParam().want.index());
  // Visits the outer variant only. For grouped commands the visited type is itself a variant, such
  // as SettingsCommand, and its own comparison covers both the chosen sub-command and its fields.
  std::visit(
      [&](const auto& want) {
        using T = std::decay_t<decltype(want)>;
        // ASSERT_TRUE returns from the lambda when the types differ, which keeps the std::get
        // below from throwing std::bad_variant_access.
        ASSERT_TRUE(std::holds_alternative<T>(got));
        EXPECT_TRUE(std::get<T>(got) == want);
      },
      GetParam().want);
}

// The rows also fix how values are read. "--port=+0" gives port 0, and 65535 is the largest port a
// 16-bit field holds. "--device=" gives a present but empty string, which differs from an absent
// option. A lone "-" is an ordinary value, while "-45" needs "--" before it. The chain text is
// kept exactly as typed, spaces and empty parts included. Capabilities are split at commas without
// trimming and gathered over repeated options: " a ,b" followed by "c" gives " a ", "b" and "c".
const Accepted kAccepted[] = {
    {"serve_bare", {"serve"}, ServeCommand{}},
    {"serve_all",
     {"serve", "-q", "--port", "9000", "--mode", "usb"},
     ServeCommand{9000, "usb", std::nullopt, std::nullopt, true}},
    {"serve_equals_forms",
     {"serve", "--port=+0", "--device=", "--bind=::1", "--quiet"},
     ServeCommand{0, std::nullopt, "", "::1", true}},
    {"serve_port_bounds",
     {"serve", "--port", "65535", "--mode", "web"},
     ServeCommand{65535, "web", std::nullopt, std::nullopt, false}},
    {"serve_device_with_spaces",
     {"serve", "--device", "Sonvex Virtual Microphone"},
     ServeCommand{std::nullopt, std::nullopt, "Sonvex Virtual Microphone", std::nullopt, false}},
    {"status", {"status"}, StatusCommand{}},
    {"stop", {"stop"}, StopCommand{}},
    {"devices", {"devices"}, DevicesCommand{}},
    {"settings_get_all", {"settings", "get"}, SettingsCommand{SettingsGet{}}},
    {"settings_get_key", {"settings", "get", "gain"}, SettingsCommand{SettingsGet{"gain"}}},
    {"settings_set", {"settings", "set", "gain", "10"}, SettingsCommand{SettingsSet{"gain", "10"}}},
    {"settings_set_negative",
     {"settings", "set", "vadThreshold", "--", "-45"},
     SettingsCommand{SettingsSet{"vadThreshold", "-45"}}},
    {"settings_set_empty_and_dash",
     {"settings", "set", "", "-"},
     SettingsCommand{SettingsSet{"", "-"}}},
    {"settings_path", {"settings", "path"}, SettingsCommand{SettingsPath{}}},
    {"chain_list", {"chain", "list"}, ChainCommand{ChainList{}}},
    {"chain_set",
     {"chain", "set", " AEC, ,NoiseReduction"},
     ChainCommand{ChainSet{" AEC, ,NoiseReduction"}}},
    {"mics", {"mics"}, MicsCommand{false}},
    {"mics_install", {"mics", "--install"}, MicsCommand{true}},
    {"adb_devices", {"adb-devices"}, AdbDevicesCommand{}},
    {"server_get", {"server", "get"}, ServerCommand{ServerGet{}}},
    {"server_set", {"server", "set", "mode", "usb"}, ServerCommand{ServerSet{"mode", "usb"}}},
    {"config", {"config"}, ConfigCommand{}},
    {"plugin_validate",
     {"plugin", "validate", "my dir", "--json"},
     PluginCommand{PluginValidate{"my dir", true}}},
    {"plugin_package", {"plugin", "package", "d"}, PluginCommand{PluginPackage{"d", std::nullopt}}},
    {"plugin_package_out",
     {"plugin", "package", "d", "-o", "x.zip"},
     PluginCommand{PluginPackage{"d", "x.zip"}}},
    {"plugin_create_defaults",
     {"plugin", "create", "dev.a.b"},
     PluginCommand{PluginCreate{"dev.a.b", "wasm", std::nullopt, "utility", {}, "rust", {}}}},
    {"plugin_create_all",
     {"plugin", "create", "dev.a.b", "--runtime", "native", "--name", "B", "--kind", "dsp",
      "--capabilities", " a ,b", "--capabilities", "c", "--lang", "wat", "--out", "o"},
     PluginCommand{PluginCreate{"dev.a.b", "native", "B", "dsp", {" a ", "b", "c"}, "wat", "o"}}},
    {"plugin_install", {"plugin", "install", "d"}, PluginCommand{PluginInstall{"d"}}},
    {"plugin_dev_default", {"plugin", "dev", "d"}, PluginCommand{PluginDev{"d", 1.5}}},
    {"plugin_dev_interval",
     {"plugin", "dev", "d", "-i", "0.25"},
     PluginCommand{PluginDev{"d", 0.25}}},
    {"plugin_bump", {"plugin", "bump", "d"}, PluginCommand{PluginBump{"d", std::nullopt}}},
    {"plugin_bump_to",
     {"plugin", "bump", "d", "2.0.0-rc.1"},
     PluginCommand{PluginBump{"d", "2.0.0-rc.1"}}},
    {"plugin_list", {"plugin", "list"}, PluginCommand{PluginList{}}},
    {"plugin_enable", {"plugin", "enable", "dev.a.b"}, PluginCommand{PluginEnable{"dev.a.b"}}},
    {"plugin_disable", {"plugin", "disable", "dev.a.b"}, PluginCommand{PluginDisable{"dev.a.b"}}},
};
// Takes the test's suffix from the row, giving names such as All/ParsesInto.TheRecord/serve_bare
// in place of a bare index, so a single row can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(All, ParsesInto, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of the refused table. The message is searched for as a substring, so a row fixes the
// offending word or phrase and leaves the rest of the parser's wording free.
struct Refused {
  const char* name;
  std::vector<std::string> words;
  const char* message;  // expected in the error text
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class UsageError : public ::testing::TestWithParam<Refused> {};

// Holds the contract that scripts rely on for bad input: status 2, nothing on standard output, and
// an error text that names the problem and shows the usage.
TEST_P(UsageError, ExitsWithTwoAndAUsageLineOnStandardError) {
  auto exit = exit_of(GetParam().words);
  EXPECT_EQ(exit.code, 2);
  EXPECT_EQ(exit.out, "");
  EXPECT_TRUE(exit.err.starts_with("error: ")) << exit.err;
  EXPECT_NE(exit.err.find(GetParam().message), std::string::npos) << exit.err;
  // The usage line of a sub-command also begins with the program name, so this one pattern fits
  // errors at every depth of the tree.
  EXPECT_NE(exit.err.find("Usage: sonvex-cli"), std::string::npos) << exit.err;
}

// Rows sit just outside what the accepted table allows. 70000 exceeds the 16-bit port range,
// "0x10" and "80a" are not plain decimal numbers, and "USB" fails because modes are
// case-sensitive. "-q" and "--quiet" are one flag, so giving both counts as a repeat. "-3" without
// a preceding "--" is taken for an option, and "-V" is known only before a sub-command. Quotes
// inside an expected text, as in "'-1'", require the parser to quote the word it rejects.
const Refused kRefused[] = {
    {"mode_case", {"serve", "--mode", "USB"}, "USB"},
    {"port_too_big", {"serve", "--port", "70000"}, "70000"},
    {"port_not_a_number", {"serve", "--port", "80a"}, "80a"},
    {"port_hex", {"serve", "--port", "0x10"}, "0x10"},
    {"port_negative", {"serve", "--port", "-1"}, "'-1'"},
    {"port_missing_value", {"serve", "--port"}, "--port"},
    {"option_twice", {"serve", "--port", "1", "--port", "2"}, "--port"},
    {"flag_twice", {"serve", "-q", "--quiet"}, "--quiet"},
    {"flag_with_value", {"serve", "--quiet=false"}, "'false'"},
    {"negative_operand", {"settings", "set", "gain", "-3"}, "'-3'"},
    {"missing_operand", {"settings", "set", "gain"}, "value"},
    {"extra_operand", {"settings", "set", "a", "b", "c"}, "c"},
    {"mics_operand", {"mics", "install"}, "install"},
    {"unknown_command", {"bogus"}, "unrecognized subcommand 'bogus'"},
    {"unknown_sub_command", {"settings", "bogus"}, "unrecognized subcommand 'bogus'"},
    {"unknown_option", {"serve", "--verbose"}, "'--verbose'"},
    {"version_after_command", {"serve", "-V"}, "-V"},
    {"plugin_unknown", {"plugin", "bogus"}, "unrecognized subcommand 'bogus'"},
    {"plugin_missing_dir", {"plugin", "validate"}, "dir"},
    {"plugin_missing_id", {"plugin", "enable"}, "id"},
    {"plugin_kind", {"plugin", "create", "dev.a.b", "--kind", "foo"}, "foo"},
    {"plugin_runtime", {"plugin", "create", "dev.a.b", "--runtime", "x"}, "x"},
    {"plugin_lang", {"plugin", "create", "dev.a.b", "--lang", "c"}, "c"},
    {"plugin_interval", {"plugin", "dev", "d", "-i", "abc"}, "abc"},
    {"plugin_json_value", {"plugin", "validate", "d", "--json=1"}, "'1'"},
    {"help_unknown_topic", {"help", "bogus"}, "unrecognized subcommand 'bogus'"},
};
// The instance name All can be used again because the fixture name is part of the full test name.
INSTANTIATE_TEST_SUITE_P(All, UsageError, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, VersionGoesToStandardOutput) {
  for (auto flag : {"-V", "--version"}) {
    auto exit = exit_of({flag});
    EXPECT_EQ(exit.code, 0);
    // Compares the whole output, line break included, so a change of the program's version has to
    // be made here too.
    EXPECT_EQ(exit.out, "sonvex-cli 2.2.3\n");
    EXPECT_EQ(exit.err, "");
  }
}

// "-h" and "--help" are checked separately because the long form must also carry the descriptive
// paragraph. Texts are searched for rather than compared whole, which leaves layout and column
// widths free to change.
TEST(CommandLine, HelpGoesToStandardOutputWithTheTexts) {
  auto short_help = exit_of({"-h"});
  EXPECT_EQ(short_help.code, 0);
  EXPECT_NE(short_help.out.find("Sonvex CLI - turn your Android device into a PC microphone"),
            std::string::npos);
  // The last entry is the description of the plugin command, so the loop also shows that non-ASCII
  // help text comes through unbroken.
  for (auto command : {"serve", "status", "settings", "chain", "mics", "adb-devices", "server",
                       "config", "plugin", "插件开发工具：校验 / 打包 / 生成骨架"}) {
    EXPECT_NE(short_help.out.find(command), std::string::npos) << command;
  }

  auto long_help = exit_of({"--help"});
  EXPECT_EQ(long_help.code, 0);
  // The line break is part of the expected text: the long description must keep its own lines and
  // not be rewrapped.
  EXPECT_NE(long_help.out.find("Sonvex CLI runs the audio server with minimal memory footprint.\n"
                               "Use `sonvex-cli serve` to start the server"),
            std::string::npos)
      << long_help.out;

  auto serve = exit_of({"serve", "--help"});
  EXPECT_EQ(serve.code, 0);
  // Covers the option names, the value placeholders, the list of permitted modes and two
  // descriptions. "-q,--quiet" fixes how a short and a long name are joined.
  for (auto text :
       {"Usage: sonvex-cli serve", "--port", "PORT", "MODE", "{wifi,usb,web}", "DEVICE", "BIND",
        "-q,--quiet", "指定输出音频设备名称", "静默模式：不打印每秒更新的音频电平与网络统计日志"}) {
    EXPECT_NE(serve.out.find(text), std::string::npos) << text << "\n" << serve.out;
  }

  // Two levels down, the usage line must name the whole path of sub-commands, not just the last
  // word.
  auto set = exit_of({"settings", "set", "-h"});
  EXPECT_EQ(set.code, 0);
  EXPECT_NE(set.out.find("Usage: sonvex-cli settings set"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("值（数字 / 布尔 / 字符串）"), std::string::npos);
}

// Help for the nested plugin tree, first the list of its sub-commands and then the details of two
// of them.
TEST(CommandLine, PluginHelpShowsTheSubCommandsAndDefaults) {
  auto plugin = exit_of({"plugin", "--help"});
  EXPECT_EQ(plugin.code, 0);
  for (auto text : {"validate", "package", "create", "install", "dev", "bump", "list", "enable",
                    "disable", "生成新插件骨架（wasm 或 native 模板）", "启用指定插件"}) {
    EXPECT_NE(plugin.out.find(text), std::string::npos) << text << "\n" << plugin.out;
  }
  auto create = exit_of({"plugin", "create", "--help"});
  for (auto text :
       {"Usage: sonvex-cli plugin create", "ID", "{wasm,native}", "{utility,dsp,ui}", "{rust,wat}",
        "-o,--out", "能力列表（逗号分隔，如 config.read,config.write）"}) {
    EXPECT_NE(create.out.find(text), std::string::npos) << text << "\n" << create.out;
  }
  auto dev = exit_of({"plugin", "dev", "--help"});
  // The default interval has to be visible in the help; it is the same 1.5 that the
  // plugin_dev_default row expects in the record.
  EXPECT_NE(dev.out.find("1.5"), std::string::npos) << dev.out;
  EXPECT_NE(dev.out.find("-i,--interval"), std::string::npos) << dev.out;
}

// The word `help` works in two positions: followed by the path of a command, or after a group such
// as `chain`, where it shows that group's help.
TEST(CommandLine, HelpCommandShowsTheNamedCommand) {
  auto top = exit_of({"help"});
  EXPECT_EQ(top.code, 0);
  // This sentence is from the long description, so a bare `help` has to match "--help" in giving
  // it.
  EXPECT_NE(top.out.find("Sonvex CLI runs the audio server"), std::string::npos) << top.out;

  auto nested = exit_of({"help", "settings", "set"});
  EXPECT_EQ(nested.code, 0);
  EXPECT_NE(nested.out.find("Usage: sonvex-cli settings set"), std::string::npos) << nested.out;

  auto inner = exit_of({"chain", "help"});
  EXPECT_EQ(inner.code, 0);
  EXPECT_NE(inner.out.find("处理链路管理"), std::string::npos) << inner.out;
}

// Covers the program itself and each of its four command groups. Help that was asked for goes to
// standard output with 0; here the same kind of text goes to standard error with 2, because no
// command was chosen.
TEST(CommandLine, MissingSubCommandPrintsThatHelpOnStandardErrorWithTwo) {
  struct Case {
    std::vector<std::string> words;
    const char* usage;
  };
  const Case cases[] = {
      {{}, "Usage: sonvex-cli [OPTIONS] SUBCOMMAND"}, {{"settings"}, "Usage: sonvex-cli settings"},
      {{"chain"}, "Usage: sonvex-cli chain"},         {{"server"}, "Usage: sonvex-cli server"},
      {{"plugin"}, "Usage: sonvex-cli plugin"},
  };
  for (const auto& c : cases) {
    auto exit = exit_of(c.words);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find(c.usage), std::string::npos) << exit.err;
    // An incomplete command line shares its exit code with a refused one, and the missing "error:"
    // prefix is what tells them apart.
    EXPECT_EQ(exit.err.find("error:"), std::string::npos) << exit.err;
  }
}

}  // namespace
}  // namespace sonvex_cli
