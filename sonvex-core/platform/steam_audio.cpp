/*
 * Installs the Steam Streaming Microphone driver and configures its audio endpoint through an
 * elevated PowerShell run. install admits one caller at a time, looks up the driver folder and the
 * configure script, and then either only configures (service key present) or installs the driver
 * as well. Both routes generate a script, hand it to run_elevated and wait for the endpoint to
 * appear. If a restart is needed first, a marker file in the config folder records the unfinished
 * work. Registry, environment, PowerShell, sleeping and the endpoint check are reached through
 * Host, so they can be replaced.
 */
#include "sonvex-core/platform/steam_audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "sonvex-audio/resources/resource_dir.hpp"
#include "sonvex-core/platform/files.hpp"
#include "sonvex-core/platform/private_dir.hpp"
#include "sonvex-core/platform/utf8.hpp"

namespace sonvex_core::platform::steam_audio {
namespace fs = std::filesystem;

namespace {

// Shared by the whole process; set by install and cleared by InstallingFlag.
std::atomic<bool> installing{false};

// Clears the in-progress flag however the installation ends.
struct InstallingFlag {
  ~InstallingFlag() { installing.store(false); }
};

constexpr std::string_view kServiceKey =
    "SYSTEM\\CurrentControlSet\\Services\\SteamStreamingMicrophone";
constexpr std::string_view kConfigureScript = "configure.ps1";

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower needs a value in the unsigned char range, hence the parameter type.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool holds_driver(const fs::path& dir) {
  return is_regular(dir / kSpeakersInf) && is_regular(dir / kMicrophoneInf);
}

// Possible Steam folders, environment first and then registry. They may repeat or not exist;
// find_driver_dir checks the files in them.
std::vector<fs::path> steam_roots(const Host& host) {
  std::vector<fs::path> roots;
  for (const char* var : {"CommonProgramFiles(x86)", "ProgramFiles(x86)", "ProgramFiles"}) {
    if (auto value = host.getenv(var)) roots.push_back(fs::path(*value) / "Steam");
  }
  const std::pair<RegistryRoot, std::string_view> keys[] = {
      {RegistryRoot::CurrentUser, "Software\\Valve\\Steam"},
      {RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam"}};
  for (const auto& [root, key] : keys) {
    if (!host.registry->key_exists(root, key)) continue;
    if (auto path = read_string(*host.registry, root, key, "SteamPath")) roots.emplace_back(*path);
  }
  return roots;
}

// Whether path lies inside dir once both are resolved (links followed).
bool lies_inside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  // For /opt/app, the path /opt/app/x gives "x" and is inside, while /opt/app2/x gives "../app2/x"
  // and is not. An empty result means that no relative path can be formed.
  const fs::path rel = p.lexically_relative(d);
  return !rel.empty() && *rel.begin() != "..";
}

// Only the program's own folders are trusted with a script that runs elevated.
bool trusted_script(const Host& host, const std::optional<fs::path>& base, const fs::path& cfg) {
  return (base && lies_inside(cfg, *base)) ||
         (host.executable_dir && lies_inside(cfg, *host.executable_dir));
}

std::string trim(std::string text) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  // base() of the reverse iterator points just past the last character kept, so only the tail is
  // erased.
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  return text;
}

std::string quoted(const fs::path& path) { return fmt::format("'{}'", ps_quote(path.string())); }

// Always sets the error type, which install relies on when it reports a failure.
DriverInstallResult failure(std::string_view type, std::string message) {
  return {false, std::string(type), std::move(message)};
}

// An error text of the elevated run: "uac_denied" and "timeout" keep their type.
DriverInstallResult run_failure(std::string error, std::string_view otherwise) {
  // type refers to one of the constants or to otherwise, not to error, so it stays valid when
  // error is moved below.
  const std::string_view type = error == kInstallUacDenied ? kInstallUacDenied
                                : error == kInstallTimeout ? kInstallTimeout
                                                           : otherwise;
  return failure(type, std::move(error));
}

constexpr std::string_view kReady = "Steam Streaming Microphone is ready";

// Declared early for configure_path; the body is in the second unnamed namespace below, which is
// the same namespace.
std::expected<int, std::string> run_elevated(const Host& host, const std::string& script,
                                             bool any_code);

// The route for a driver that is already installed. Exit codes other than 0 become
// kInstallConfigFailed, including the 2 that configure_only_script returns when the script has
// vanished. The pending marker is cleared only once the endpoint has been seen, and failing to
// clear it does not change the result.
DriverInstallResult configure_path(const Host& host, const std::optional<fs::path>& cfg,
                                   const InstallProgress& progress) {
  if (!cfg) {
    return failure(kInstallDriverMissing,
                   "Steam Streaming Microphone is installed but configure.ps1 is missing from "
                   "this install; reinstall Sonvex to repair it");
  }
  progress("Configuring Steam Streaming Microphone (Windows audio may restart briefly)...");
  auto code = run_elevated(host, configure_only_script(*cfg), true);
  if (!code) return run_failure(std::move(code.error()), kInstallConfigFailed);
  if (*code != 0) {
    return failure(kInstallConfigFailed, fmt::format("configure script exit code {}", *code));
  }
  if (!wait_for_endpoint(host, std::chrono::seconds(20))) {
    return failure(kInstallEndpointUnavailable,
                   "Steam Streaming Microphone is installed but its endpoint is not available; "
                   "enable it in Windows Sound settings or reinstall the driver");
  }
  (void)clear_pending(host);
  return {true, std::nullopt, std::string(kReady)};
}

// The route for a missing driver. Here cfg may be empty, in which case the generated script
// installs the driver and skips the configuration.
DriverInstallResult install_path(const Host& host, const std::optional<fs::path>& driver_dir,
                                 const std::optional<fs::path>& cfg,
                                 const InstallProgress& progress) {
  if (!driver_dir) {
    return failure(kInstallDriverMissing,
                   "Steam Streaming audio driver files are missing from this install");
  }
  progress("Installing Steam Streaming Microphone driver...");
  auto code = run_elevated_script(host, install_script(pnputil_path(host), *driver_dir, cfg));
  if (!code) return run_failure(std::move(code.error()), kInstallFailed);
  // 3010 means that Windows must restart first. The endpoint cannot be expected yet, so this
  // returns success without waiting and leaves the marker behind.
  if (*code == 3010) {
    (void)mark_pending(host);
    return {true, std::nullopt,
            "Driver installed; restart Windows, then run Sonvex setup again to finish the "
            "endpoint configuration"};
  }
  progress("Waiting for audio devices...");
  if (!wait_for_endpoint(host, std::chrono::seconds(30))) {
    return failure(kInstallTimeout, "Steam Streaming Microphone did not appear within 30 seconds");
  }
  (void)clear_pending(host);
  return {true, std::nullopt, std::string(kReady)};
}

}  // namespace

Host system_host() {
  Host host;
  host.registry = &system_registry();
  host.powershell = &system_powershell();
  host.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  // executable_dir stays empty when the path is unknown, and the lookups then skip the folders
  // next to the program.
  if (auto exe = sonvex_audio::resources::executable_path())
    host.executable_dir = exe->parent_path();
  std::error_code ec;
  host.temp_root = fs::temp_directory_path(ec);
  host.config_dir = sonvex_config_dir();
  host.endpoint_present = [] { return endpoint_present(); };
  host.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return host;
}

// The order of the candidates is the priority: the given base, then the program's folder, then
// Steam's own installations, with Windows10 before Windows8.1 in each.
std::optional<fs::path> find_driver_dir(const Host& host, const std::optional<fs::path>& base) {
  std::vector<fs::path> candidates;
  if (base) {
    candidates.push_back(*base / "steam-audio" / "x64");
    candidates.push_back(*base / "resources" / "steam-audio" / "x64");
  }
  if (host.executable_dir) {
    candidates.push_back(*host.executable_dir / "resources" / "steam-audio" / "x64");
    candidates.push_back(*host.executable_dir / "steam-audio" / "x64");
  }
  for (const auto& root : steam_roots(host)) {
    candidates.push_back(root / "drivers" / "Windows10" / "x64");
    candidates.push_back(root / "drivers" / "Windows8.1" / "x64");
  }
  for (auto& dir : candidates) {
    // Both INF files must be in the same folder, because install_script adds the two from one
    // driver_dir.
    if (holds_driver(dir)) return std::move(dir);
  }
  return std::nullopt;
}

std::optional<fs::path> configure_script(const std::optional<fs::path>& base,
                                         const std::optional<fs::path>& driver_dir) {
  std::vector<fs::path> candidates;
  if (base) {
    candidates.push_back(*base / "steam-audio" / kConfigureScript);
    candidates.push_back(*base / "resources" / "steam-audio" / kConfigureScript);
  }
  // The script sits one level above x64: steam-audio/x64 leads to steam-audio/configure.ps1. For a
  // driver found in a Steam folder this yields a path there, which install refuses unless it
  // resolves into the base or the program's folder.
  if (driver_dir) candidates.push_back(driver_dir->parent_path() / kConfigureScript);
  for (auto& path : candidates) {
    if (is_regular(path)) return std::move(path);
  }
  return std::nullopt;
}

// A full path, so the elevated script does not depend on PATH to find pnputil.
fs::path pnputil_path(const Host& host) {
  return fs::path(host.getenv("SystemRoot").value_or("C:\\Windows")) / "System32" / "pnputil.exe";
}

// Tells only that the driver's service is registered; whether its endpoint works is for
// endpoint_present to find out.
bool is_installed(const Host& host) {
  return host.registry->key_exists(RegistryRoot::LocalMachine, kServiceKey).has_value();
}

bool is_installed() { return is_installed(system_host()); }

// The first output device with a matching name decides, and later ones are not tried. It must
// default to 2 channels at 48000 Hz, so the same device at 44100 Hz counts as absent, as does a
// failed query.
bool endpoint_present(sonvex_audio::engine::DeviceBackend& backend) {
  auto devices = backend.output_devices();
  if (!devices) return false;
  for (const auto& device : *devices) {
    if (!device.name || lower(*device.name).find("steam streaming microphone") == std::string::npos)
      continue;
    auto config = backend.default_config(device);
    return config && config->channels == 2 && config->sample_rate_hz == 48000;
  }
  return false;
}

bool endpoint_present() { return endpoint_present(*sonvex_audio::engine::default_backend()); }

bool wait_for_endpoint(const Host& host, std::chrono::seconds limit) {
  if (host.endpoint_present()) return true;
  // Checks once at the start and then after every 2 seconds of sleep: a limit of 20 gives 10
  // sleeps and 11 checks. An odd limit is overrun, 3 becoming 4, and time spent in the checks is
  // not counted.
  for (std::chrono::seconds elapsed{0}; elapsed < limit;) {
    host.sleep(std::chrono::seconds(2));
    elapsed += std::chrono::seconds(2);
    if (host.endpoint_present()) return true;
  }
  return false;
}

// Builds the script that runs elevated. A 3010 from pnputil is remembered and the next INF is
// still added; any other nonzero code ends the script at once. If the speakers give 3010 and the
// microphone 0, the configure script is skipped and the exit code is 3010. If the speakers give 5,
// the script exits with 5 and never reaches the microphone.
std::string install_script(const fs::path& pnputil, const fs::path& driver_dir,
                           const std::optional<fs::path>& cfg) {
  std::string s;
  auto line = [&s](std::string_view text) {
    s += text;
    s += "\r\n";
  };
  line("$ErrorActionPreference = 'Stop'");
  line("$reboot = $false");
  for (auto inf : {kSpeakersInf, kMicrophoneInf}) {
    line(fmt::format("& {} /add-driver {} /install", quoted(pnputil), quoted(driver_dir / inf)));
    line("$code = $LASTEXITCODE");
    line("if ($code -eq 3010) { $reboot = $true } elseif ($code -ne 0) { exit $code }");
  }
  // Without cfg the variable is an empty text, which PowerShell treats as false in the condition
  // below.
  line(fmt::format("$cfg = '{}'", cfg ? ps_quote(cfg->string()) : std::string()));
  line("if (-not $reboot -and $cfg -and (Test-Path -LiteralPath $cfg)) {");
  line("  & $cfg");
  line("  if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }");
  line("}");
  line("if ($reboot) { exit 3010 }");
  line("exit 0");
  return s;
}

std::string configure_only_script(const fs::path& cfg) {
  // The doubled braces are fmt's escape for single ones in the script.
  return fmt::format(
      "$cfg = {}\r\nif (-not (Test-Path -LiteralPath $cfg)) {{ exit 2 }}\r\n& $cfg\r\n"
      "exit $LASTEXITCODE\r\n",
      quoted(cfg));
}

// The outer PowerShell starts an elevated inner one. -PassThru supplies the process object and
// -Wait holds until it ends, so that its exit code can be handed on as the outer one's.
std::string elevated_command(const fs::path& script_path) {
  // The inner PowerShell gets the path as one argument in double quotes; the outer
  // one reads the whole list from a single-quoted literal.
  return fmt::format(
      "$p = Start-Process -FilePath 'powershell.exe' -ArgumentList "
      "@('-NoProfile','-ExecutionPolicy','Bypass','-File','{}') -Verb RunAs -Wait -PassThru; "
      "exit $p.ExitCode",
      ps_quote(fmt::format("\"{}\"", script_path.string())));
}

namespace {

// any_code: every exit code is a value (the configure-only script reports its own
// codes); otherwise only 0 and 3010 are.
std::expected<int, std::string> run_elevated(const Host& host, const std::string& script,
                                             bool any_code) {
  auto dir = make_private_dir(host.temp_root, "sonvex_steam_audio");
  if (!dir) return std::unexpected(fmt::format("create temp dir: {}", dir.error()));
  // Deletes the folder on every return below. It must live until the run is over, since PowerShell
  // reads the script from there.
  const RemoveDirOnExit remove{*dir};

  const fs::path script_path = *dir / "install-driver.ps1";
  {
    std::ofstream file(script_path, std::ios::binary);
    file << script;
    // Closing writes out what is still buffered, so the check that follows also catches a failed
    // last write.
    file.close();
    if (!file) {
      return std::unexpected(
          fmt::format("write install script: {}", std::generic_category().message(errno)));
    }
  }
  auto ran = host.powershell->run(
      {"-NoProfile", "-NonInteractive", "-Command", elevated_command(script_path)},
      kElevatedTimeout);
  if (!ran) {
    if (ran.error().kind == RunError::Kind::TimedOut) return std::unexpected("timeout");
    return std::unexpected(fmt::format("run powershell: {}", ran.error().detail));
  }
  // A refused elevation is recognised by words in the error output. They are lower case, so the
  // text is lowered first. This comes before the exit code check, so a match counts as refusal
  // whatever the code.
  const std::string err = lower(repair_utf8(ran->err));
  for (std::string_view word : {"canceled", "cancelled", "elevation", "administrator",
                                "\xE6\x8B\x92\xE7\xBB\x9D", "\xE5\x8F\x96\xE6\xB6\x88"}) {
    if (err.find(word) != std::string::npos) return std::unexpected("uac_denied");
  }
  // With any_code a 5 is returned as the value 5; without it, 5 becomes an error text that
  // includes the trimmed output.
  if (ran->end == ProgramResult::End::Exited && (any_code || ran->code == 0 || ran->code == 3010)) {
    return ran->code;
  }
  return std::unexpected(
      fmt::format("installer exit code {}: {}", ran->code, trim(repair_utf8(ran->out))));
}

}  // namespace

std::expected<int, std::string> run_elevated_script(const Host& host, const std::string& script) {
  return run_elevated(host, script, false);
}

std::expected<void, std::string> mark_pending(const Host& host) {
  return write_file_atomically(host.config_dir / kPendingMarker, kPendingText);
}

// Removing a marker that does not exist is no error, so this may be called at any time.
std::expected<void, std::string> clear_pending(const Host& host) {
  std::error_code ec;
  fs::remove(host.config_dir / kPendingMarker, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Drops the speakers, gives the microphone one fixed name and keeps everything else in order.
// "Speakers (Steam Streaming Microphone)" becomes "Steam Streaming Microphone"; two such entries
// both stay.
std::vector<std::string> normalize_device_name(std::vector<std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& name : names) {
    const std::string low = lower(name);
    if (low.find("steam streaming speakers") != std::string::npos) continue;
    if (low.find("steam streaming microphone") != std::string::npos) {
      out.emplace_back("Steam Streaming Microphone");
    } else {
      out.push_back(std::move(name));
    }
  }
  return out;
}

DriverInstallResult install(const Host& host, const std::optional<fs::path>& resource_base,
                            const InstallProgress& progress) {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
  // only one gets past.
  if (installing.exchange(true)) {
    return failure(kInstallAlreadyInstalling, "Installation already in progress");
  }
  // Created only after the check, so that a refused caller does not clear the flag of the running
  // installation.
  InstallingFlag flag;
  const auto driver_dir = find_driver_dir(host, resource_base);
  const auto cfg = configure_script(resource_base, driver_dir);
  DriverInstallResult result;
  // Comes before either route, so a script from elsewhere stops the installation before anything
  // is run.
  if (cfg && !trusted_script(host, resource_base, *cfg)) {
    result = failure(kInstallConfigFailed, "configure script outside the driver package");
  } else if (is_installed(host)) {
    result = configure_path(host, cfg, progress);
  } else {
    result = install_path(host, driver_dir, cfg, progress);
  }
  // The flag is still set during this last report, so calling install from the callback gets
  // kInstallAlreadyInstalling.
  progress(result.success ? std::string("Installation complete")
                          : fmt::format("Failed: {}", *result.error_type));
  return result;
}

DriverInstallResult install(const std::optional<fs::path>& resource_base,
                            const InstallProgress& progress) {
  return install(system_host(), resource_base, progress);
}

}  // namespace sonvex_core::platform::steam_audio
