/*
 * Exercises the script texts, the driver search, the elevated run and the whole installation
 * without touching Windows, because everything outside the process is reached through a Host.
 * SteamHost builds one over a fake registry, a fake PowerShell, an environment map and a temporary
 * tree; a test arranges those, calls in, and compares results, progress texts, files and recorded
 * shell calls. Answers are pushed before the call that uses them, and state carries over between
 * several installs in one test, so the order of steps matters. One test near the end uses the
 * overload without a Host and expects no driver to be found.
 */
#include "sonvex-core/platform/steam_audio.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/platform/files.hpp"
#include "sonvex-core/platform/powershell_fake.hpp"
#include "sonvex-core/platform/registry_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::platform::steam_audio {
namespace {
namespace fs = std::filesystem;

// The parent folders come first because an ofstream does not create them and would fail without a
// word, leaving the test to search an empty tree.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The smallest tree the search accepts as a package; a test that wants an incomplete one touches a
// single .inf itself.
void put_driver(const fs::path& dir) {
  touch(dir / kSpeakersInf);
  touch(dir / kMicrophoneInf);
}

// A host over a temporary tree: <root>/exe is the program's folder, <root>/tmp the
// temporary folder, <root>/cfg the configuration folder.
class SteamHost : public ::testing::Test {
 protected:
  SteamHost() {
    // Host keeps plain pointers, so the fixture owns both fakes, and a test can still change them
    // after this point.
    host_.registry = &registry_;
    host_.powershell = &shell_;
    host_.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    host_.executable_dir = root() / "exe";
    host_.temp_root = root() / "tmp";
    host_.config_dir = root() / "cfg";
    // The old count is compared, so endpoint_after_ = 2 fails checks 0 and 1 and passes the third.
    // The count is not reset between installs of one test.
    host_.endpoint_present = [this] { return endpoint_checks_++ >= endpoint_after_; };
    // Waiting only adds up the requested seconds, so a 30 s limit costs no real time and the total
    // can be compared exactly.
    host_.sleep = [this](std::chrono::seconds s) { slept_ += s; };
    // Tests list this folder and ask whether it is empty, and both calls throw when the folder
    // does not exist.
    fs::create_directories(host_.temp_root);
    env_["SystemRoot"] = "C:\\Windows";
  }
  [[nodiscard]] fs::path root() const { return dir_.root(); }
  // Returns the progress texts in the order reported and hands the outcome back through result, so
  // one call gives a test both to compare.
  std::vector<std::string> run_install(const std::optional<fs::path>& base,
                                       DriverInstallResult& result) {
    std::vector<std::string> texts;
    result = install(host_, base, [&](std::string t) { texts.push_back(std::move(t)); });
    return texts;
  }
  void driver_registered() {
    registry_.add_key(RegistryRoot::LocalMachine,
                      "SYSTEM\\CurrentControlSet\\Services\\SteamStreamingMicrophone");
  }

  testing::ScopedConfigDir dir_;
  FakeRegistry registry_;
  FakePowerShell shell_;
  std::map<std::string, std::string> env_;
  int endpoint_checks_ = 0;
  int endpoint_after_ = 0;  // checks that fail before the endpoint shows
  std::chrono::seconds slept_{0};
  // Declared last, so it is destroyed before the fakes and counters that its pointers and lambdas
  // refer to.
  Host host_;
};

// The whole text is compared because its order carries the exit rules: 3010 is remembered and the
// next package still installs, any other nonzero code ends the script at once. With 3010 for the
// speakers and 0 for the microphone, the configuration is skipped and the script exits 3010; with
// 5 for the speakers, it exits 5 before the microphone is tried.
TEST(SteamScripts, InstallScriptQuotesEveryPathForPowerShell) {
  EXPECT_EQ(ps_quote("a'b"), "a''b");
  const std::string plain =
      "$ErrorActionPreference = 'Stop'\r\n"
      "$reboot = $false\r\n"
      "& '/w/pnputil.exe' /add-driver '/d/x64/SteamStreamingSpeakers.inf' /install\r\n"
      "$code = $LASTEXITCODE\r\n"
      "if ($code -eq 3010) { $reboot = $true } elseif ($code -ne 0) { exit $code }\r\n"
      "& '/w/pnputil.exe' /add-driver '/d/x64/SteamStreamingMicrophone.inf' /install\r\n"
      "$code = $LASTEXITCODE\r\n"
      "if ($code -eq 3010) { $reboot = $true } elseif ($code -ne 0) { exit $code }\r\n"
      "$cfg = '/d/configure.ps1'\r\n"
      "if (-not $reboot -and $cfg -and (Test-Path -LiteralPath $cfg)) {\r\n"
      "  & $cfg\r\n"
      "  if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }\r\n"
      "}\r\n"
      "if ($reboot) { exit 3010 }\r\n"
      "exit 0\r\n";
  EXPECT_EQ(install_script("/w/pnputil.exe", "/d/x64", fs::path("/d/configure.ps1")), plain);

  // Undoubled, the quote in O'Neil would end the PowerShell literal after the O and break the
  // command.
  const std::string quoted = install_script("/w/pnputil.exe", "/O'Neil/x64", std::nullopt);
  EXPECT_NE(quoted.find("/add-driver '/O''Neil/x64/SteamStreamingMicrophone.inf' /install\r\n"),
            std::string::npos);
  // The assignment is written even without a configuration script, so the condition after it has a
  // variable to test.
  EXPECT_NE(quoted.find("\r\n$cfg = ''\r\n"), std::string::npos);
  EXPECT_EQ(configure_only_script("/O'Neil/configure.ps1"),
            "$cfg = '/O''Neil/configure.ps1'\r\n"
            "if (-not (Test-Path -LiteralPath $cfg)) { exit 2 }\r\n"
            "& $cfg\r\n"
            "exit $LASTEXITCODE\r\n");
  // The outer literal doubles the quote once; the inner PowerShell gets the path in
  // double quotes, where a single quote is plain text.
  EXPECT_EQ(elevated_command("/tmp/O'Neil/install-driver.ps1"),
            "$p = Start-Process -FilePath 'powershell.exe' -ArgumentList "
            "@('-NoProfile','-ExecutionPolicy','Bypass','-File','\"/tmp/O''Neil/"
            "install-driver.ps1\"') -Verb RunAs -Wait -PassThru; exit $p.ExitCode");
}

struct RunCase {
  // Becomes the suffix of the test's name, where GoogleTest takes only letters, digits and
  // underscores and wants no duplicates.
  const char* name;
  FakePowerShell::Answer answer;
  std::expected<int, std::string> expected;
};

class ElevatedRun : public SteamHost, public ::testing::WithParamInterface<RunCase> {};

// The script's folder exists only while the shell runs, so the callback looks at it from inside
// the run and keeps copies for the checks afterwards.
TEST_P(ElevatedRun, ClassifiesTheOutcome) {
  std::string seen_script;
  fs::path seen_dir;
  shell_.on_run([&](const std::vector<std::string>& args) {
    // Guards the begin() + 3 below. A failed ASSERT leaves only this lambda, and the test body
    // goes on.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
    // The script sits alone in a folder made for this run, private to this user.
    for (const auto& entry : fs::directory_iterator(host_.temp_root)) seen_dir = entry.path();
    // Compares the exact mode 0700, so a single extra bit for group or others fails.
    EXPECT_EQ(fs::status(seen_dir).permissions(), fs::perms::owner_all);
    // An unreadable file becomes an empty text, which then fails the comparison after the run.
    seen_script = read_file(seen_dir / "install-driver.ps1").value_or("");
  });
  shell_.push(GetParam().answer);
  EXPECT_EQ(run_elevated_script(host_, "exit 0\r\n"), GetParam().expected);
  EXPECT_EQ(seen_script, "exit 0\r\n");
  // Also fails when the callback never ran, since seen_dir is then still empty.
  EXPECT_TRUE(seen_dir.filename().string().starts_with("sonvex_steam_audio-"));
  EXPECT_TRUE(fs::is_empty(host_.temp_root)) << "the run's folder is removed afterwards";
  // A list with exactly one entry shows that one run starts PowerShell once, with the full limit.
  EXPECT_EQ(shell_.timeouts(), std::vector<std::chrono::seconds>{kElevatedTimeout});
}

using Exit = FakePowerShell;
// The refusal wording outranks the exit code: code 0 with "requires elevation" is still
// "uac_denied". The Chinese answer ends in \xFF, a byte that is never valid UTF-8, so the matching
// has to cope with malformed output. For other codes the message is trimmed, turning "  pnputil
// failed\r\n" into "pnputil failed".
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ElevatedRun,
    ::testing::Values(
        RunCase{"Success", Exit::exited(0), 0}, RunCase{"RestartNeeded", Exit::exited(3010), 3010},
        RunCase{"Refused", Exit::exited(1, "The operation was Canceled by the user."),
                std::unexpected("uac_denied")},
        RunCase{
            "RefusedInChinese",
            Exit::exited(
                1, "\xE6\x93\x8D\xE4\xBD\x9C\xE5\xB7\xB2\xE5\x8F\x96\xE6\xB6\x88\xE3\x80\x82\xFF"),
            std::unexpected("uac_denied")},
        RunCase{"RefusedEvenWithCodeZero", Exit::exited(0, "requires elevation"),
                std::unexpected("uac_denied")},
        RunCase{"OtherCode", Exit::exited(5, "", "  pnputil failed\r\n"),
                std::unexpected("installer exit code 5: pnputil failed")},
        RunCase{"TimedOut", std::unexpected(RunError{RunError::Kind::TimedOut, {}}),
                std::unexpected("timeout")},
        RunCase{"NotStarted",
                std::unexpected(RunError{RunError::Kind::SpawnFailed, std::string(kNoPowerShell)}),
                std::unexpected("run powershell: PowerShell is only available on Windows")}),
    [](const auto& info) { return info.param.name; });

TEST_F(SteamHost, DriverSearchPrefersTheResourceBaseAndSkipsHalfPackages) {
  env_["ProgramFiles(x86)"] = (root() / "pf86").string();
  put_driver(root() / "pf86" / "Steam" / "drivers" / "Windows10" / "x64");
  touch(root() / "base" / "steam-audio" / "x64" / kMicrophoneInf);  // one .inf only
  // The resource base is searched first, but its incomplete folder does not end the search, which
  // moves on to Steam's.
  EXPECT_EQ(find_driver_dir(host_, root() / "base"),
            root() / "pf86" / "Steam" / "drivers" / "Windows10" / "x64");

  // The incomplete folder is still there, so this also shows that a second layout below the base
  // is tried after it.
  put_driver(root() / "base" / "resources" / "steam-audio" / "x64");
  EXPECT_EQ(find_driver_dir(host_, root() / "base"),
            root() / "base" / "resources" / "steam-audio" / "x64");
  EXPECT_EQ(find_driver_dir(host_, std::nullopt),
            root() / "pf86" / "Steam" / "drivers" / "Windows10" / "x64");
}

TEST_F(SteamHost, DriverSearchFindsSteamThroughTheRegistry) {
  // No program-files variable is set in this test, so the later hit can only come from the
  // registry value.
  EXPECT_EQ(find_driver_dir(host_, std::nullopt), std::nullopt);
  put_driver(root() / "games" / "Steam" / "drivers" / "Windows8.1" / "x64");
  registry_.set_string(RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath",
                       (root() / "games" / "Steam").string());
  EXPECT_EQ(find_driver_dir(host_, std::nullopt),
            root() / "games" / "Steam" / "drivers" / "Windows8.1" / "x64");
}

// Code 3010 counts as success, but the work is unfinished: the marker file records that the
// endpoint still has to be configured after the restart.
TEST_F(SteamHost, RestartNeededWritesTheMarker) {
  put_driver(root() / "exe" / "resources" / "steam-audio" / "x64");
  shell_.push(FakePowerShell::exited(3010));
  DriverInstallResult result;
  auto texts = run_install(std::nullopt, result);
  EXPECT_EQ(result, (DriverInstallResult{true, std::nullopt,
                                         "Driver installed; restart Windows, then run Sonvex "
                                         "setup again to finish the endpoint configuration"}));
  // No "Waiting for audio devices..." between the two: with a restart outstanding, the endpoint is
  // not waited for.
  EXPECT_EQ(texts, (std::vector<std::string>{"Installing Steam Streaming Microphone driver...",
                                             "Installation complete"}));
  EXPECT_EQ(read_file(root() / "cfg" / kPendingMarker), std::string(kPendingText));
  // Stops the test before the index below could reach into an empty list; element 3 is the command
  // text after "-Command".
  ASSERT_EQ(shell_.calls().size(), 1u);
  EXPECT_NE(shell_.calls()[0][3].find("install-driver.ps1"), std::string::npos);
}

// Four installs run in turn on one fixture, each adding to the files and variables left by those
// before.
TEST_F(SteamHost, InstalledDriverIsConfiguredOnlyWithTheProgramsOwnScript) {
  driver_registered();
  DriverInstallResult result;
  // The driver is registered, yet the error type is still driver_missing; only the message tells
  // that the script is what is absent.
  EXPECT_EQ(run_install(std::nullopt, result), std::vector<std::string>{"Failed: driver_missing"});
  EXPECT_EQ(result.message,
            "Steam Streaming Microphone is installed but configure.ps1 is missing from this "
            "install; reinstall Sonvex to repair it");

  // A script beside a driver package in Steam's folder is not run elevated.
  env_["ProgramFiles"] = (root() / "pf").string();
  put_driver(root() / "pf" / "Steam" / "drivers" / "Windows10" / "x64");
  // The script is looked for beside the driver folder, and the parent of x64 is Windows10, so this
  // file is found and then refused for its location.
  touch(root() / "pf" / "Steam" / "drivers" / "Windows10" / "configure.ps1");
  (void)run_install(std::nullopt, result);
  EXPECT_EQ(result, (DriverInstallResult{false, std::string(kInstallConfigFailed),
                                         "configure script outside the driver package"}));
  // Neither of the two installs so far reached PowerShell, so the refusal comes before anything is
  // started.
  EXPECT_TRUE(shell_.calls().empty());

  // The script vanished before the run: the configure-only script exits 2.
  touch(root() / "base" / "steam-audio" / "configure.ps1");
  shell_.push(FakePowerShell::exited(2));
  // The base holds configure.ps1 but no .inf files; that is enough here because the driver is
  // already registered.
  EXPECT_EQ(run_install(root() / "base", result),
            std::vector<std::string>(
                {"Configuring Steam Streaming Microphone (Windows audio may restart briefly)...",
                 "Failed: config_failed"}));
  EXPECT_EQ(result.message, "configure script exit code 2");

  // Configured, but the endpoint never shows within 20 s.
  endpoint_after_ = 1000;
  (void)run_install(root() / "base", result);
  EXPECT_EQ(result.error_type, kInstallEndpointUnavailable);
  // The sum covers all four installs, so it also shows that the three earlier ones ended without
  // waiting.
  EXPECT_EQ(slept_, std::chrono::seconds(20));
}

TEST_F(SteamHost, InstallWaitsForTheEndpointAndMapsRefusal) {
  put_driver(root() / "exe" / "steam-audio" / "x64");
  // Written beforehand so that the check further down can show a successful install removing it.
  ASSERT_TRUE(mark_pending(host_));
  endpoint_after_ = 2;
  DriverInstallResult result;
  auto texts = run_install(std::nullopt, result);
  EXPECT_EQ(result,
            (DriverInstallResult{true, std::nullopt, "Steam Streaming Microphone is ready"}));
  EXPECT_EQ(texts.at(1), "Waiting for audio devices...");
  // Checks at 0 s and 2 s fail and the one at 4 s passes, which makes two sleeps of 2 s.
  EXPECT_EQ(slept_, std::chrono::seconds(4));
  EXPECT_FALSE(fs::exists(root() / "cfg" / kPendingMarker));

  // Far more failures than a 30 s wait with 2 s steps can use up, even though the count runs on
  // from the first install.
  endpoint_after_ = 1000;
  (void)run_install(std::nullopt, result);
  // A full installation reports a missing endpoint as a timeout after 30 s, whereas the
  // configure-only path above reports it as unavailable after 20 s.
  EXPECT_EQ(result, (DriverInstallResult{false, std::string(kInstallTimeout),
                                         "Steam Streaming Microphone did not appear within 30 "
                                         "seconds"}));

  // Queued only now: the two installs before it had no pushed answer, and the fake let them pass
  // as successful runs.
  shell_.push(FakePowerShell::exited(1, "\xE7\x94\xA8\xE6\x88\xB7\xE5\x8F\x96\xE6\xB6\x88"));
  (void)run_install(std::nullopt, result);
  EXPECT_EQ(result, (DriverInstallResult{false, "uac_denied", "uac_denied"}));
}

// The second request is made from inside the first one's PowerShell run, on the same thread.
// Waiting for the first to finish would therefore hang, and only an immediate refusal lets the
// test end.
TEST_F(SteamHost, SecondInstallMeanwhileIsRefusedAndLeavesTheFirstsFolder) {
  put_driver(root() / "exe" / "steam-audio" / "x64");
  std::optional<DriverInstallResult> inner;
  bool folder_kept = false;
  shell_.on_run([&](const std::vector<std::string>&) {
    inner = install(host_, std::nullopt, [](std::string) {});
    // Looked at after the refusal, so it fails if the refused request cleaned up a folder it did
    // not make.
    folder_kept = !fs::is_empty(host_.temp_root);
  });
  DriverInstallResult result;
  (void)run_install(std::nullopt, result);
  EXPECT_TRUE(result.success);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, (DriverInstallResult{false, std::string(kInstallAlreadyInstalling),
                                         "Installation already in progress"}));
  EXPECT_TRUE(folder_kept);
}

TEST(SteamAudioInstall, ReportsProgressAndRefusesAnInstallWhileOneRuns) {
  std::vector<std::string> texts;
  std::optional<DriverInstallResult> inner;
  const auto result = install(std::nullopt, [&](std::string text) {
    texts.push_back(std::move(text));
    // Still installing: a second request is answered at once, without progress.
    if (!inner) inner = install(std::nullopt, [&](std::string t) { texts.push_back(t); });
  });

  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, kInstallDriverMissing);
  // A single text proves the refused request reported nothing, since its callback appends to this
  // same list.
  EXPECT_EQ(texts, std::vector<std::string>{"Failed: driver_missing"});
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->error_type, kInstallAlreadyInstalling);

  // The flag is cleared once the installation ends.
  EXPECT_EQ(install(std::nullopt, [](std::string) {}).error_type, kInstallDriverMissing);
}

TEST(SteamEndpoint, NeedsStereoAt48kHzOnTheFirstMatch) {
  using sonvex_audio::engine::FakeBackend;
  FakeBackend fake;
  // "Speakers" is passed over, then "b" is the first name that matches and decides alone: its
  // 44100 Hz gives false although "c" would fit.
  fake.set_devices({{"a", "Speakers", {48000, 2}},
                    {"b", "Microphone (Steam Streaming Microphone)", {44100, 2}},
                    {"c", "Steam Streaming Microphone", {48000, 2}}});
  EXPECT_FALSE(endpoint_present(fake));
  // The upper-case name still matches, so the comparison ignores case.
  fake.set_devices({{"b", "STEAM STREAMING MICROPHONE", {48000, 2}}});
  EXPECT_TRUE(endpoint_present(fake));
  fake.set_devices({{"b", "Steam Streaming Microphone", {48000, 1}}});
  EXPECT_FALSE(endpoint_present(fake));
}

TEST(SteamDeviceNames, DropsTheSpeakersAndNamesTheMicrophoneOnce) {
  // The result keeps the input order, and a plain "Speakers" device stays because only Steam's own
  // speakers are dropped.
  EXPECT_EQ(normalize_device_name({"Speakers (Steam Streaming Speakers)",
                                   "Microphone (Steam Streaming Microphone)", "Speakers"}),
            (std::vector<std::string>{"Steam Streaming Microphone", "Speakers"}));
}

}  // namespace
}  // namespace sonvex_core::platform::steam_audio
