#include "app/commands/pipewire_status.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sonvex::commands {
namespace {

TEST(DistroFromOsRelease, NamesTheFamily) {
  struct Row {
    const char* name;
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      {"debian", "PRETTY_NAME=\"Debian\"\nID=debian\n", "debian"},
      {"ubuntu by ID_LIKE", "ID=ubuntu\nID_LIKE=debian\n", "debian"},
      {"manjaro", "ID=manjaro\nID_LIKE=arch\n", "arch"},
      {"quoted opensuse", "ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n", "opensuse"},
      {"rocky", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "fedora"},
      {"unknown", "ID=alpine\n", ""},
      {"empty", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(distro_from_os_release(row.text), row.want) << row.name;
}

TEST(SoundServerFromName, NamesWhatRuns) {
  const std::pair<const char*, const char*> rows[] = {
      {"pulseaudio", "pulseaudio"},
      {"PulseAudio (on PipeWire 0.3.65)", "pipewire"},
      {"PulseAudio (on PipeWire 1.2.7)", "pipewire"},
      {"pipewire-pulse", "pipewire"},
      {"", "pulseaudio"},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(sound_server_from_name(name), want) << name;
}

// On the sound server of the test run (./dev test runs this once on each), the status
// the settings page shows names that server and finds the virtual microphone.
TEST(PipeWireStatusLive, NamesTheServerThatAnswers) {
  const char* server = std::getenv("SONVEX_TEST_SOUND_SERVER");
  if (!server) GTEST_SKIP() << "no test sound server (run through ./dev test)";
  const auto status = pipewire_status();
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.server, server);
  EXPECT_TRUE(status.device_exists);
}

}  // namespace
}  // namespace sonvex::commands
