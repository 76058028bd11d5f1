/*
 * Tests the installation against a real PulseAudio daemon, and the drop-in copy against a scoped
 * folder. The fixture starts the daemon and points PULSE_SERVER at its socket, so libpulse calls
 * made in this process reach that daemon. The installation is called through vbcable::install(),
 * whose closing progress text is therefore checked too.
 */
#include "sonvex-core/platform/virtual_sink.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "sonvex-audio/engine/pulse_admin.hpp"
#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"
#include "sonvex-core/platform/vbcable.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::platform::virtual_sink {
namespace {
namespace fs = std::filesystem;
namespace admin = sonvex_audio::engine::pulse_admin;
using testing::ScopedEnv;

// A PulseAudio daemon of this test alone, without the Sonvex device: loading
// modules there disturbs no other test.
class PrivateSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto daemon = find_program("pulseaudio");
    if (!daemon) GTEST_SKIP() << "pulseaudio is not installed";
    fs::create_directories(run_dir());
    // PulseAudio expects its runtime folder to be open to its owner alone.
    fs::permissions(run_dir(), fs::perms::owner_all);
    runtime_.emplace("XDG_RUNTIME_DIR", run_dir().string());
    server_.emplace("PULSE_SERVER", "unix:" + (dir_.root() / "native").string());
    // With -n the default startup script is skipped, so the daemon has just the two modules named
    // here, its socket and a plain "speakers" sink. --daemonize=no keeps the started process
    // itself as the daemon, so pid_ is the one TearDown() has to signal.
    auto pid = start_program(
        *daemon,
        {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
         "--log-target=file:" + (dir_.root() / "pa.log").string(), "-L",
         "module-native-protocol-unix auth-anonymous=1 socket=" + (dir_.root() / "native").string(),
         "-L", "module-null-sink sink_name=speakers"});
    ASSERT_TRUE(pid) << fmt::format("{}", pid.error());
    pid_ = *pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The process id is known before the socket accepts connections, so the server is asked every
    // 50 ms until it answers.
    while (!admin::server_name() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(admin::server_name()) << "the private daemon did not answer";
  }
  // The daemon must be gone before its folder is removed, or it writes there again.
  void TearDown() override {
    // GoogleTest runs TearDown() after a skipped or failed SetUp() as well. pid_ is then still 0,
    // and kill() with 0 would signal the test's own process group.
    if (!pid_) return;
    const auto pid = static_cast<pid_t>(pid_);
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child still
    // exists until it is reaped, so the loop waits for that too.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  [[nodiscard]] fs::path run_dir() const { return dir_.root() / "run"; }

  // Declared first and so destroyed last: the folder outlives both environment settings that point
  // into it.
  testing::ScopedConfigDir dir_;
  // Optional, so that a skipped test leaves the environment untouched.
  std::optional<ScopedEnv> runtime_;
  std::optional<ScopedEnv> server_;
  std::uint32_t pid_ = 0;
};

int count_named(const std::vector<sonvex_audio::engine::Device>& devices, std::string_view id) {
  return static_cast<int>(
      std::count_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; }));
}

TEST_F(PrivateSoundServer, InstallCreatesBothDevicesOnceAndDetectsThem) {
  EXPECT_FALSE(vbcable::is_installed());
  std::vector<std::string> texts;
  auto progress = [&texts](std::string t) { texts.push_back(std::move(t)); };
  // The private daemon is plain PulseAudio, so the text is the one for devices that end with the
  // server, and no drop-in is written.
  EXPECT_EQ(vbcable::install(progress),
            (DriverInstallResult{true, std::nullopt,
                                 "Installation and configuration complete; the device lasts "
                                 "until the sound server restarts"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"Waiting for device initialization...",
                                             "Configuring devices...", "Installation complete"}));
  EXPECT_TRUE(vbcable::is_installed());

  auto sinks = sonvex_audio::engine::default_backend()->output_devices();
  ASSERT_TRUE(sinks);
  auto sink =
      std::find_if(sinks->begin(), sinks->end(), [](const auto& d) { return d.id == kSinkName; });
  // Must stop the test here, as the end iterator may not be dereferenced below.
  ASSERT_NE(sink, sinks->end());
  EXPECT_EQ(sink->name, kSinkDescription);
  auto config = sonvex_audio::engine::default_backend()->default_config(*sink);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sample_rate_hz, 48000u);
  EXPECT_EQ(config->channels, 2u);
  auto sources = admin::sources();
  ASSERT_TRUE(sources);
  ASSERT_EQ(count_named(*sources, kSourceName), 1);
  EXPECT_EQ(std::find_if(sources->begin(), sources->end(),
                         [](const auto& d) { return d.id == kSourceName; })
                ->name,
            kSourceDescription);

  texts.clear();
  EXPECT_EQ(vbcable::install(progress),
            (DriverInstallResult{true, std::nullopt, "Already installed"}));
  // The waiting text is missing because the sink was found at once. The first "Configuring
  // devices..." comes from install(), the second from configure_devices().
  EXPECT_EQ(texts, (std::vector<std::string>{"Configuring devices...", "Configuring devices...",
                                             "Installation complete"}));
  // A second load would show up here as a count of 2.
  EXPECT_EQ(count_named(*sonvex_audio::engine::default_backend()->output_devices(), kSinkName), 1);
  EXPECT_EQ(count_named(*admin::sources(), kSourceName), 1);
}

TEST(VirtualSink, InstallWithoutASoundServerFails) {
  ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/sonvex-test/native");
  std::vector<std::string> texts;
  EXPECT_EQ(vbcable::install([&](std::string t) { texts.push_back(std::move(t)); }),
            (DriverInstallResult{false, std::string(kInstallFailed), std::string(kNoSoundServer)}));
  // The closing text carries the error type, not the message.
  EXPECT_EQ(texts, std::vector<std::string>{"Failed: install_failed"});
  EXPECT_FALSE(vbcable::is_installed());
}

TEST(VirtualSink, DropInIsWrittenOnceAndReplacedWhenItDiffers) {
  testing::ScopedConfigDir dir;
  const auto source = dir.root() / "sonvex-pipewire.conf";
  const auto target_dir = dir.root() / "cfg" / "pipewire" / "pipewire.conf.d";
  // The temporary stream is flushed and closed at the end of the statement, so the copy below
  // reads the complete text.
  std::ofstream(source) << "context.objects = []\n";
  ASSERT_TRUE(install_drop_in(source, target_dir));
  const auto target = target_dir / kDropInFile;
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(install_drop_in(source, target_dir));
  struct stat same {};
  ASSERT_EQ(::stat(target.c_str(), &same), 0);
  // Replacing a file atomically puts a new file in its place, with another inode; an equal inode
  // shows that nothing was written.
  EXPECT_EQ(same.st_ino, before.st_ino) << "an identical file is kept";

  std::ofstream(source) << "context.objects = [ {} ]\n";
  ASSERT_TRUE(install_drop_in(source, target_dir));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "context.objects = [ {} ]\n");

  ScopedEnv xdg("XDG_CONFIG_HOME", (dir.root() / "cfg").string());
  // With XDG_CONFIG_HOME at the absolute "cfg" folder, the lookup must lead to the same folder as
  // the one used above.
  EXPECT_EQ(pipewire_drop_in_dir(), target_dir);
}

}  // namespace
}  // namespace sonvex_core::platform::virtual_sink
