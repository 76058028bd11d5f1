/*
 * Turns the command line into a typed command record, or into a text and exit code when help, the
 * version or an error is due. A CLI11 tree is built for each parse, and its options write into a
 * plain set of values. Before the parser runs, words that begin with a hyphen are checked against
 * the spellings in the tree, and options with an empty value are split in two. Afterwards either a
 * help command is answered or the values are read back into the record of the chosen command.
 * Cli::parse is the outer layer, which prints the text and ends the process if there is no command
 * to return.
 */
#include "sonvex-cli/cli.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>

#include "sonvex-core/terminal/process.hpp"
#include "sonvex-protocol/version.hpp"

namespace sonvex_cli {
namespace {

constexpr const char* kAbout = "Sonvex CLI - turn your Android device into a PC microphone";
constexpr const char* kLongAbout =
    "Sonvex CLI runs the audio server with minimal memory footprint.\n"
    "Use `sonvex-cli serve` to start the server, or `sonvex-cli --help` for all commands.";
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// "0" to "65535", an optional leading "+" allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // One plus has been removed by now, so a second sign is refused: "+8554" gives 8554, while "+",
  // "++1" and "+-1" give nothing.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "80x" fails, and 65536 fails the range test. A number too
  // large for unsigned is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The values the parser writes; read back into the record after parsing.
struct Values {
  // Kept as text: the validator in build checks it during parsing, and record converts it later.
  std::optional<std::string> port;
  std::optional<std::string> mode;
  std::optional<std::string> device;
  std::optional<std::string> bind;
  bool quiet = false;
  std::optional<std::string> settings_get_key;
  std::string settings_set_key;
  std::string settings_set_value;
  std::string chain;
  bool install = false;
  std::string server_set_key;
  std::string server_set_value;
};

// The tree, built once per parse. CLI11 keeps pointers into Values.
struct Tree {
  CLI::App app{kAbout, kProgramName};
  Values values;
  // The "help" sub-command of each command with sub-commands, with its topic.
  std::vector<std::pair<CLI::App*, std::unique_ptr<std::vector<std::string>>>> help_commands;
};

// Usage lines name operands by their value names ("KEY VALUE").
class Formatter final : public CLI::Formatter {
 public:
  std::string make_option_usage(const CLI::Option* option) const override {
    if (!option->get_positional()) return CLI::Formatter::make_option_usage(option);
    // A required operand shows as "KEY", an optional one as "[KEY]", and the topic words of a help
    // command as "[COMMAND]...".
    std::string usage = option->get_type_name();
    if (!option->get_required()) usage = "[" + usage + "]";
    if (option->get_items_expected_max() > 1) usage += "...";
    return usage;
  }
};

// Makes giving the option twice a parse error instead of letting one of the values win.
CLI::Option* single(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

void add_help_command(Tree& tree, CLI::App& parent) {
  // The option keeps a reference to this word list. Because it is on the heap, its address stays
  // the same when the pointer moves into help_commands and when that vector grows.
  auto topic = std::make_unique<std::vector<std::string>>();
  auto* help = parent.add_subcommand("help", kHelpAbout);
  help->add_option("command", *topic, "The subcommand whose help to print")->type_name("COMMAND");
  tree.help_commands.emplace_back(help, std::move(topic));
}

CLI::App* add_parent(CLI::App& at, const char* name, const char* about) {
  auto* sub = at.add_subcommand(name, about);
  // Exactly one sub-command is needed. Without one the parser throws, and parse_command_line then
  // prints the help or names the wrong word.
  sub->require_subcommand(1);
  return sub;
}

void build(Tree& tree) {
  auto& app = tree.app;
  auto& v = tree.values;
  // Must come before the sub-commands are added, because CLI11 copies the parent's formatter into
  // a new sub-command when it is created.
  app.formatter(std::make_shared<Formatter>());
  app.set_version_flag("-V,--version",
                       fmt::format("{} {}", kProgramName, sonvex_protocol::program_version()));
  app.require_subcommand(1);

  auto* serve = app.add_subcommand("serve", "启动音频服务（纯日志模式，适合终端、systemd 和脚本）");
  single(serve->add_option("--port", v.port,
                           "音频服务器端口（UDP 端口自动 +1，默认读共享 server.json）"))
      ->type_name("PORT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // For CLI11 an empty text from a validator means the value is accepted; any other text
            // is the error message.
            if (parse_port(text)) return {};
            return fmt::format("invalid value '{}': expected a whole number from 0 to 65535", text);
          },
          "", "port"));
  single(
      serve->add_option("--mode", v.mode, "服务模式：wifi | usb | web（默认读共享 server.json）"))
      ->type_name("MODE")
      ->check(CLI::IsMember({"wifi", "usb", "web"}));
  single(serve->add_option("--device", v.device, "指定输出音频设备名称"))->type_name("DEVICE");
  single(serve->add_option("--bind", v.bind, "绑定地址"))->type_name("BIND");
  single(
      serve->add_flag("-q,--quiet", v.quiet, "静默模式：不打印每秒更新的音频电平与网络统计日志"));

  app.add_subcommand("status", "显示当前服务状态");
  app.add_subcommand("stop", "停止服务");
  app.add_subcommand("devices", "列出音频输出设备");

  auto* settings = add_parent(app, "settings", "读取或修改 DSP 设置");
  auto* get = settings->add_subcommand("get", "读取设置（不指定 key 时输出全部）");
  // The operand is optional, and its std::optional target keeps a missing key apart from one given
  // as empty text.
  get->add_option("key", v.settings_get_key, "设置键名，如 gain / nsEnabled / outputBufferMs")
      ->type_name("KEY");
  auto* set = settings->add_subcommand("set", "修改设置，如 `sonvex-cli settings set gain 10`");
  set->add_option("key", v.settings_set_key, "设置键名")->type_name("KEY")->required();
  set->add_option("value", v.settings_set_value, "值（数字 / 布尔 / 字符串）")
      ->type_name("VALUE")
      ->required();
  settings->add_subcommand("path", "输出当前设置的 JSON 路径");
  add_help_command(tree, *settings);

  auto* chain = add_parent(app, "chain", "处理链路管理");
  chain->add_subcommand("list", "显示当前处理链路");
  chain
      ->add_subcommand("set",
                       "设置处理链路顺序，如 `sonvex-cli chain set AEC,NoiseReduction,Dereverb`")
      ->add_option("chain", v.chain, "逗号分隔的链路项")
      ->type_name("CHAIN")
      ->required();
  add_help_command(tree, *chain);

  auto* mics = app.add_subcommand(
      "mics", "虚拟麦克风状态（Linux：Sonvex 虚拟设备；Windows：Steam Streaming Microphone）");
  single(mics->add_flag("--install", v.install,
                        "安装虚拟麦克风（Linux：在 PulseAudio / PipeWire 中创建 Sonvex "
                        "虚拟设备；Windows：Steam 麦克风驱动）"));

  app.add_subcommand("adb-devices", "列出 ADB 设备");

  auto* server = add_parent(
      app, "server",
      "读取或修改共享服务器连接设置（port / mode / bindAddress / autoBind / outputDevice）");
  server->add_subcommand("get", "显示当前服务器连接设置");
  auto* server_set = server->add_subcommand(
      "set",
      "修改服务器设置，如 `sonvex-cli server set port 8554` / `sonvex-cli server set mode usb`");
  server_set
      ->add_option("key", v.server_set_key,
                   "键名：port / webPort / mode / bindAddress / autoBind / outputDevice")
      ->type_name("KEY")
      ->required();
  server_set->add_option("value", v.server_set_value, "值（数字 / 布尔 / 字符串）")
      ->type_name("VALUE")
      ->required();
  add_help_command(tree, *server);

  app.add_subcommand("config", "显示配置文件路径");

  auto* plugin = add_parent(app, "plugin", "插件开发工具：校验 / 打包 / 生成骨架");
  PluginCommand::augment_subcommands(*plugin);
  add_help_command(tree, *plugin);

  // Added last, so it ends the list of commands. It counts as the one sub-command the program
  // requires.
  add_help_command(tree, app);
}

// Option spellings of the whole tree, to tell options from values.
struct Spellings {
  std::set<std::string, std::less<>> longs;
  std::set<std::string, std::less<>> long_flags;  // take no value
  std::set<char> shorts;
};

// Walks the tree recursively and merges the options of all levels into one set. It does not record
// which command an option belongs to; a known option in the wrong place is left for the parser to
// refuse.
void collect(const CLI::App& app, Spellings& out) {
  for (const auto* option : app.get_options()) {
    // An option that can take no items is a flag, such as --quiet or --install.
    bool flag = option->get_items_expected_max() == 0;
    for (const auto& name : option->get_lnames()) {
      out.longs.insert(name);
      if (flag) out.long_flags.insert(name);
    }
    for (const auto& name : option->get_snames()) out.shorts.insert(name.front());
  }
  // With a filter CLI11 lists the sub-commands that are defined. Without one it lists those
  // already parsed, and at this point there are none.
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    collect(*sub, out);
  }
}

// The parser would take some hyphen-led words for values (negative numbers,
// names it cannot read as options) and would let a flag take a value. Before
// "--", every word that begins with a hyphen must be an option of the tree.
struct Misplaced {
  std::size_t index;
  std::string message;
};
// Returns the first offending word, with its index so that the caller can tell which command it
// was given to. In "settings set gain -5" the word "-5" is refused, while "settings set gain --
// -5" passes.
std::optional<Misplaced> misplaced_hyphen_word(const std::vector<std::string>& args,
                                               const Spellings& spellings) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word == "--") return std::nullopt;
    // A lone "-" is let through as an ordinary value, and so is the empty word.
    if (word.size() < 2 || word.front() != '-') continue;
    if (word.starts_with("--")) {
      // For "--port=80" the '=' is at 6, so 6 - 2 = 4 characters are taken: "port". Without '='
      // the count is npos - 2, still far beyond the word, and substr takes the rest.
      auto name = word.substr(2, word.find('=') - 2);
      bool has_value = word.find('=') != std::string_view::npos;
      if (!spellings.longs.contains(name)) {
        return Misplaced{i, fmt::format("unexpected argument '{}' found", word)};
      }
      // "--quiet=1" ends here, because a flag takes no value.
      if (has_value && spellings.long_flags.contains(name)) {
        return Misplaced{i, fmt::format("unexpected value '{}' for '--{}' found",
                                        word.substr(word.find('=') + 1), name)};
      }
    } else if (!spellings.shorts.contains(word[1])) {
      return Misplaced{i, fmt::format("unexpected argument '{}' found", word)};
    }
  }
  return std::nullopt;
}

// The command a word list names, following sub-command names from the top.
std::pair<const CLI::App*, std::string> named_command(const CLI::App& root,
                                                      const std::vector<std::string>& args,
                                                      std::size_t upto) {
  const CLI::App* at = &root;
  std::string path = kProgramName;
  // Starts after the program name and stops before index upto. Words that match no sub-command,
  // such as options and their values, are passed over: "settings set gain" ends at "settings set".
  for (std::size_t i = 1; i < upto && i < args.size(); ++i) {
    if (args[i] == "--") break;
    auto subs = at->get_subcommands([&](const CLI::App* s) { return s->get_name() == args[i]; });
    if (!subs.empty()) {
      at = subs.front();
      path += " " + at->get_name();
    }
  }
  return {at, path};
}

// The deepest command the parser entered, with its path of names.
std::pair<const CLI::App*, std::string> entered_command(const CLI::App& root) {
  const CLI::App* at = &root;
  std::string path = kProgramName;
  while (!at->get_subcommands().empty()) {
    at = at->get_subcommands().front();
    path += " " + at->get_name();
  }
  return {at, path};
}

// App::help adds the command's own name to the prefix it is given, so the last name is cut here to
// keep it from appearing twice. A path without a space is the program itself and gives an empty
// prefix.
std::string path_prefix(const std::string& path) {
  auto space = path.rfind(' ');
  return space == std::string::npos ? std::string() : path.substr(0, space);
}

std::string help_text(const CLI::App& app, const std::string& path) {
  return app.help(path_prefix(path));
}

// Builds the result for a wrong command line: exit code 2, nothing for standard output, and the
// message with the usage line for standard error.
ParseExit usage_error(const CLI::App& app, const std::string& path, std::string_view message) {
  auto usage = Formatter().make_usage(&app, path);
  return {
      2, {}, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage)};
}

// Counts the sub-command names below the program: a path of the program name and "settings" has
// one space, so its depth is 1. This relies on names without spaces.
std::size_t depth(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), ' '));
}

// Follows the topic words down from the command that owns this help command, so "settings help
// get" and "help settings get" end at the same place. An unknown word gives a usage error; no
// words give the help of the owner itself.
ParseExit help_for_topic(Tree& tree, CLI::App& help, const std::vector<std::string>& topic,
                         bool long_about) {
  CLI::App* at = help.get_parent();
  std::string path = kProgramName;
  // Goes upwards and puts each name right after the program name, so outer commands end up before
  // inner ones. The root has no parent and is left out, as its name is already in the path.
  for (const CLI::App* p = at; p && p->get_parent(); p = p->get_parent()) {
    path.insert(std::string(kProgramName).size(), " " + p->get_name());
  }
  for (const auto& name : topic) {
    auto subs = at->get_subcommands([&](const CLI::App* s) { return s->get_name() == name; });
    if (subs.empty()) {
      return usage_error(help, path + " help", fmt::format("unrecognized subcommand '{}'", name));
    }
    at = subs.front();
    path += " " + name;
  }
  if (at == &tree.app && long_about) tree.app.description(kLongAbout);
  // App::help would go on into the sub-command that was parsed, which here leads to "help" itself.
  // Calling the formatter directly prints the command that was looked up, under its full path.
  return {0, at->get_formatter()->make_help(at, path, CLI::AppFormatMode::Normal), {}};
}

// Needs a parse that succeeded, since it takes the first parsed sub-command without checking for
// one. Help commands must have been dealt with earlier; they have no branch here.
Commands record(const Tree& tree) {
  const auto& v = tree.values;
  const CLI::App* command = tree.app.get_subcommands().front();
  const std::string& name = command->get_name();
  auto sub = [&]() -> std::string {
    auto given = command->get_subcommands();
    return given.empty() ? std::string() : given.front()->get_name();
  };
  if (name == "serve") {
    ServeCommand serve{std::nullopt, v.mode, v.device, v.bind, v.quiet};
    // The validator accepted the same text with parse_port, so a given port yields a number here.
    if (v.port) serve.port = parse_port(*v.port);
    return serve;
  }
  if (name == "status") return StatusCommand{};
  if (name == "stop") return StopCommand{};
  if (name == "devices") return DevicesCommand{};
  if (name == "settings") {
    auto which = sub();
    if (which == "get") return SettingsCommand{SettingsGet{v.settings_get_key}};
    if (which == "set")
      return SettingsCommand{SettingsSet{v.settings_set_key, v.settings_set_value}};
    // "path" is what remains, because the parser insists on a sub-command and "help" has been
    // answered before. The last returns for chain and server rest on the same rule.
    return SettingsCommand{SettingsPath{}};
  }
  if (name == "chain") {
    if (sub() == "set") return ChainCommand{ChainSet{v.chain}};
    return ChainCommand{ChainList{}};
  }
  if (name == "mics") return MicsCommand{v.install};
  if (name == "adb-devices") return AdbDevicesCommand{};
  if (name == "server") {
    if (sub() == "set") return ServerCommand{ServerSet{v.server_set_key, v.server_set_value}};
    return ServerCommand{ServerGet{}};
  }
  if (name == "config") return ConfigCommand{};
  // Reached for "plugin", the one remaining command; its own sub-commands were added by
  // PluginCommand in build, and it reads them back itself.
  return PluginCommand::from_arg_matches(*command);
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  Tree tree;
  build(tree);

  Spellings spellings;
  collect(tree.app, spellings);
  if (auto misplaced = misplaced_hyphen_word(args, spellings)) {
    auto [command, path] = named_command(tree.app, args, misplaced->index);
    return usage_error(*command, path, misplaced->message);
  }

  // The parser would read "--device=" as "--device" and take the next word
  // for its value; the empty text is meant.
  std::vector<std::string> words;
  bool options_end = false;
  for (const auto& a : args) {
    // Once "--" has been seen this stays true, so later words are copied unchanged even if they
    // look like options.
    options_end = options_end || a == "--";
    // The '=' must be the last character and also the first one found. "--device=" becomes
    // "--device" and an empty word, while "--device=a=" stays whole. The length test leaves "--="
    // alone.
    if (!options_end && a.size() > 3 && a.starts_with("--") && a.back() == '=' &&
        a.find('=') == a.size() - 1) {
      words.push_back(a.substr(0, a.size() - 1));
      words.emplace_back();
    } else {
      words.push_back(a);
    }
  }
  // Holds pointers into the strings of words, so words must not change until the parse is over.
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  bool long_help = false;
  // "--help" and "-h" raise the same exception, so the spelling is looked up here. It matters just
  // for the top level, where the long form prints the longer description.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--help") long_help = true;
  }
  // In CLI11 the help and version exceptions derive from ParseError, so their handlers must stand
  // before the general one, or asking for help would end as an error.
  try {
    tree.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    auto [command, path] = entered_command(tree.app);
    if (command == &tree.app && long_help) tree.app.description(kLongAbout);
    return ParseExit{0, help_text(*command, path), {}};
  } catch (const CLI::CallForAllHelp&) {
    auto [command, path] = entered_command(tree.app);
    return ParseExit{0, help_text(*command, path), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, fmt::format("{}\n", e.what()), {}};
  } catch (const CLI::ParseError& e) {
    auto [command, path] = entered_command(tree.app);
    // True when the parser stopped at a command that needs a sub-command but entered none, either
    // because the line ended there or because the next word is unknown.
    bool wants_sub =
        command->get_require_subcommand_min() > 0 && command->get_subcommands().empty();
    if (wants_sub) {
      // "settings" alone has 2 - 1 = 1 word after the program name and depth 1, so nothing follows
      // it: its help goes to standard error with code 2. For "settings foo" the word at index 1 +
      // 1 = 2 is "foo", which the message then names.
      if (args.size() - 1 == depth(path)) return ParseExit{2, {}, help_text(*command, path)};
      const std::string& next = args[depth(path) + 1];
      return usage_error(*command, path,
                         next.starts_with('-') ? fmt::format("unexpected argument '{}' found", next)
                                               : fmt::format("unrecognized subcommand '{}'", next));
    }
    return usage_error(*command, path, e.what());
  }

  // Checked before record is called, since a help command parses successfully but has no record of
  // its own.
  for (auto& [help, topic] : tree.help_commands) {
    if (help->parsed()) return help_for_topic(tree, *help, *topic, true);
  }
  return Cli{record(tree)};
}

// Returns to the caller just when there is a command to run. Otherwise both texts are written, of
// which one may be empty, and the process ends with the exit code.
Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_command_line(args);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(parsed);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  sonvex_core::terminal::end_process(exit.code);
}

}  // namespace sonvex_cli
