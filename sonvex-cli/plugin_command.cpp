/*
 * Defines the plugin subcommands for the argument parser, reads the parsed result back into a
 * typed command and runs it. augment_subcommands() must be called before parsing and
 * from_arg_matches() after it; run_plugin_command() then picks the function for the stored action.
 * The first two are tied by the option names: a name looked up in one has to be registered in the
 * other, or CLI11 throws when it is read.
 */
#include "sonvex-cli/plugin_command.hpp"

#include <CLI/CLI.hpp>

#include <cmath>

#include "sonvex-cli/commands/plugin_bump.hpp"
#include "sonvex-cli/commands/plugin_create.hpp"
#include "sonvex-cli/commands/plugin_dev.hpp"
#include "sonvex-cli/commands/plugin_installed.hpp"
#include "sonvex-cli/commands/plugin_package.hpp"
#include "sonvex-cli/commands/plugin_validate.hpp"

namespace sonvex_cli {
namespace {

constexpr const char* kIdHelp = "插件 ID（如 dev.sonvex.example.soundpad）";

// Makes a repeated option a parse error instead of letting one of the values win.
CLI::Option* single(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A name without leading dashes makes a positional argument in CLI11. It is optional until the
// caller adds required().
CLI::Option* operand(CLI::App& at, const char* id, const char* value_name, const char* help) {
  return at.add_option(id)->description(help)->type_name(value_name);
}

// Choices shown and checked by the parser; the default fills in when absent.
CLI::Option* choice(CLI::App& at, const char* spelling, const char* value_name,
                    std::vector<std::string> allowed, const char* fallback, const char* help) {
  // default_str() only sets the text shown as the default; an absent option still has a count of
  // 0. The value then used is the fallback given to text_of(), so a changed default has to be
  // changed in both places. IsMember compares exactly, so "WASM" is not accepted for "wasm".
  return single(at.add_option(spelling)->description(help))
      ->type_name(value_name)
      ->check(CLI::IsMember(std::move(allowed)))
      ->default_str(fallback);
}

const CLI::App& sub(const CLI::App& plugin, const std::string& name) {
  return *plugin.get_subcommand(name);
}

// Decides by count, not by content, so an empty string given by the user is kept and does not turn
// into the fallback.
std::string text_of(const CLI::App& at, const std::string& id, std::string fallback = {}) {
  const auto* option = at.get_option(id);
  return option->count() > 0 ? option->as<std::string>() : fallback;
}

// Keeps "not given" apart from any given text, so the command function can choose its own default.
std::optional<std::string> optional_text(const CLI::App& at, const std::string& id) {
  const auto* option = at.get_option(id);
  if (option->count() == 0) return std::nullopt;
  return option->as<std::string>();
}

std::optional<std::filesystem::path> optional_path(const CLI::App& at, const std::string& id) {
  auto text = optional_text(at, id);
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

}  // namespace

void PluginCommand::augment_subcommands(CLI::App& plugin) {
  auto* validate =
      plugin.add_subcommand("validate", "校验插件目录中的 plugin.json（结构、版本、能力、平台）");
  // "dir" is also the key from_arg_matches() uses to read the value; the upper-case name appears
  // only in the help.
  operand(*validate, "dir", "DIR", "插件目录（含 plugin.json）")->required();
  single(validate->add_flag("--json")->description("以 JSON 输出校验结果（CI 集成用）"));

  auto* package =
      plugin.add_subcommand("package", "将插件目录打包为可导入的 .zip（根目录含 plugin.json）");
  operand(*package, "dir", "DIR", "插件目录")->required();
  single(package->add_option("-o,--out")->description("输出 zip 路径（默认 <plugin_id>.zip）"))
      ->type_name("OUT");

  auto* create = plugin.add_subcommand("create", "生成新插件骨架（wasm 或 native 模板）");
  operand(*create, "id", "ID", "插件 id（反向域名，如 dev.sonvex.myplugin）")->required();
  choice(*create, "--runtime", "RUNTIME", {"wasm", "native"}, "wasm",
         "运行时：wasm（默认，沙箱安全）| native（高级 DSP/系统集成）");
  single(create->add_option("--name")->description("插件显示名（默认取自 id）"))->type_name("NAME");
  choice(*create, "--kind", "KIND", {"utility", "dsp", "ui"}, "utility",
         "插件类型：utility（默认）| dsp（处理链节点）| ui");
  // One occurrence takes one argument and splits it at commas; repeated occurrences add up, so
  // "--capabilities a,b --capabilities c" gives a, b and c. Without allow_extra_args(false) the
  // option could also take a following word, such as the plugin id.
  create->add_option("--capabilities")
      ->description("能力列表（逗号分隔，如 config.read,config.write）")
      ->type_name("CAPABILITIES")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  choice(*create, "--lang", "LANG", {"rust", "wat"}, "rust",
         "WASM 源码语言：rust（默认，推荐从高级语言编译）| wat");
  single(create->add_option("-o,--out")->description("输出目录（默认 ./<id 最后一段>）"))
      ->type_name("OUT");

  auto* install = plugin.add_subcommand("install", "安装插件目录到应用插件目录（构建后一键部署）");
  operand(*install, "dir", "DIR", "插件目录（含 plugin.json 与构建产物）")->required();

  auto* dev =
      plugin.add_subcommand("dev", "开发模式：监听插件目录变更并自动重新安装（Ctrl+C 退出）");
  operand(*dev, "dir", "DIR", "插件目录")->required();
  // The number check rejects other text during parsing, so the later conversion to double has a
  // numeric string to work on.
  single(dev->add_option("-i,--interval")->description("监听间隔秒（默认 1.5）"))
      ->type_name("INTERVAL")
      ->check(CLI::Number)
      ->default_str("1.5");

  auto* bump =
      plugin.add_subcommand("bump", "递增插件 manifest 版本（patch 默认，或指定完整 semver）");
  operand(*bump, "dir", "DIR", "插件目录（含 plugin.json）")->required();
  // Not required, unlike the directory: when it is missing, the command receives an empty
  // optional.
  operand(*bump, "version", "VERSION", "新版本（如 1.2.0），缺省则 patch +1");

  plugin.add_subcommand("list", "列出已安装插件（id、版本、运行时、状态）");
  operand(*plugin.add_subcommand("enable", "启用指定插件"), "id", "ID", kIdHelp)->required();
  operand(*plugin.add_subcommand("disable", "禁用指定插件"), "id", "ID", kIdHelp)->required();
}

PluginCommand PluginCommand::from_arg_matches(const CLI::App& plugin) {
  // get_subcommands() without a filter returns the subcommands that were actually given, so at
  // least one must have been parsed; front() on an empty list is undefined.
  const std::string name = plugin.get_subcommands().front()->get_name();
  if (name == "validate") {
    const auto& at = sub(plugin, name);
    return PluginValidate{text_of(at, "dir"), at.get_option("--json")->count() > 0};
  }
  if (name == "package") {
    const auto& at = sub(plugin, name);
    // Without --out the path stays empty, and the output name is left to plugin_package().
    return PluginPackage{text_of(at, "dir"), optional_path(at, "--out")};
  }
  if (name == "create") {
    const auto& at = sub(plugin, name);
    PluginCreate create;
    create.id = text_of(at, "id");
    // The member's initial value is passed as the fallback, so an absent option leaves it as it
    // was. The same holds for kind and lang.
    create.runtime = text_of(at, "--runtime", create.runtime);
    create.name = optional_text(at, "--name");
    create.kind = text_of(at, "--kind", create.kind);
    if (const auto* caps = at.get_option("--capabilities"); caps->count() > 0) {
      create.capabilities = caps->as<std::vector<std::string>>();
    }
    create.lang = text_of(at, "--lang", create.lang);
    create.out = optional_path(at, "--out");
    return create;
  }
  if (name == "install") return PluginInstall{text_of(sub(plugin, name), "dir")};
  if (name == "dev") {
    const auto& at = sub(plugin, name);
    // Sets the directory only; the interval keeps the struct's default unless the option was
    // given.
    PluginDev dev{text_of(at, "dir")};
    if (const auto* interval = at.get_option("--interval"); interval->count() > 0) {
      dev.interval_s = interval->as<double>();
    }
    return dev;
  }
  if (name == "bump") {
    const auto& at = sub(plugin, name);
    return PluginBump{text_of(at, "dir"), optional_text(at, "version")};
  }
  if (name == "enable") return PluginEnable{text_of(sub(plugin, name), "id")};
  if (name == "disable") return PluginDisable{text_of(sub(plugin, name), "id")};
  // Of the registered names only "list" gets this far. A new subcommand needs its own branch
  // above, or it would run as a list.
  return PluginList{};
}

namespace commands {
namespace {
// Joins the lambdas below into one visitor with an overload for each action type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::expected<void, std::string> run_plugin_command(const PluginCommand& command,
                                                    const Console& console) {
  // The cast hands std::visit the underlying PluginAction variant rather than the PluginCommand
  // around it. Enable and disable share one function and differ only in the flag, and the handlers
  // all return the same expected type, as std::visit requires.
  return std::visit(
      Overloaded{
          [&](const PluginValidate& c) { return plugin_validate(c.dir, console, c.json); },
          [&](const PluginPackage& c) { return plugin_package(c.dir, c.out, console); },
          [&](const PluginCreate& c) { return plugin_create(c, console); },
          [&](const PluginInstall& c) { return plugin_install(c.dir, console); },
          [&](const PluginDev& c) { return plugin_dev(c.dir, c.interval_s, console); },
          [&](const PluginBump& c) { return plugin_bump(c.dir, c.version, console); },
          [&](const PluginList&) { return plugin_list(console); },
          [&](const PluginEnable& c) { return plugin_set_enabled(c.id, true, console); },
          [&](const PluginDisable& c) { return plugin_set_enabled(c.id, false, console); },
      },
      static_cast<const PluginAction&>(command));
}

}  // namespace commands
}  // namespace sonvex_cli
