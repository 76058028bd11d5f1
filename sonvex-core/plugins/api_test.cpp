/*
 * Runs HostApiImpl against real PluginHost objects and compares results, down to the wording of
 * the errors a plugin would be shown. The HostFunctions tests cover files, configuration, logging,
 * controls, clipboard and device state inside a scoped configuration folder; one of them loads a
 * WebAssembly plugin and lets it call the host itself. The PluginHttp tests send requests to a
 * local HTTPS server shared by the suite and read the replies from the message bus, where they are
 * published from other threads. Asynchronous results are therefore awaited, through TopicInbox or
 * testing::eventually, before anything is asserted about them.
 */
#include "sonvex-core/plugins/api.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-core/plugins/host_testing.hpp"
#include "sonvex-core/runtime/channel.hpp"
#include "sonvex-core/testing/https_server.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-log/sink.hpp"
#include "sonvex-plugin/host_limits.hpp"

namespace sonvex_core::plugins {
namespace {

using namespace std::chrono_literals;
using testing::has_line;

// Copies by length, so zero bytes in a payload survive and no terminator is needed.
std::string text(const sonvex_protocol::Bytes& b) { return {b.begin(), b.end()}; }

// The payloads a bus carries on one topic, whoever publishes them.
class TopicInbox {
 public:
  // The handler captures the shared state and not `this`: nothing here unsubscribes, so a message
  // published after the inbox is gone still finds a live mutex and vector.
  TopicInbox(MessageBus& bus, std::string topic) {
    bus.subscribe(std::move(topic), [state = state_](const BusMessage& m) {
      std::lock_guard lock(state->mutex);
      state->payloads.push_back(text(m.payload));
      state->cv.notify_all();
    });
  }
  // Returns everything received so far, which may be more than `n`, or fewer once 20 s have
  // passed. A timeout is not reported separately, so callers check the size.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(state_->mutex);
    // The predicate is tested before sleeping, so payloads that arrived before the call count and
    // an early notify is not lost.
    state_->cv.wait_for(lock, 20s, [&] { return state_->payloads.size() >= n; });
    return state_->payloads;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> payloads;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Answers a constant for the life-cycle part of audio_state, which must be true before anything
// counts as streaming.
class FixedLifecycle final : public LifecycleProbe {
 public:
  explicit FixedLifecycle(bool running) : running_(running) {}
  bool running_now() const override { return running_; }

 private:
  bool running_;
};
// Reports a fixed browser count. audio_state takes it as a reason for streaming, and
// connected_devices turns it into that many entries.
class FixedBrowsers final : public WebClientsProbe {
 public:
  explicit FixedBrowsers(std::uint64_t n) : n_(n) {}
  std::uint64_t web_clients_now() const override { return n_; }

 private:
  std::uint64_t n_;
};

// Gives each test a host with no server parts and null front-end services, not yet started. Many
// host functions work in that state; tests that need a running plugin start one themselves.
class HostFunctions : public ::testing::Test {
 protected:
  // Installs and enables the plugin before start(), so that the host finds it there. It replaces
  // host_, so a HostApiImpl must be built after this call: one built earlier holds a weak
  // reference to the former host.
  std::shared_ptr<PluginHost> start_with_k() {
    testing::install(testing::host_plugin("k"), "k");
    testing::save_enabled({{"dev.test.k", true}});
    host_ = PluginHost::create({}, std::make_shared<testing::RecordingServices>());
    host_->start();
    return host_;
  }

  // Declared first because dir_ is derived from its root, and so destroyed last, after the host
  // that works inside the scoped folder.
  sonvex_core::testing::ScopedConfigDir config_;
  std::shared_ptr<PluginHost> host_ =
      PluginHost::create({}, std::make_shared<NullFrontendServices>());
  // Only a path: the folder is not created here. Tests that place files in it directly create it
  // first.
  std::filesystem::path dir_ = config_.root() / "plugin";
};

// The plugin folder does not exist yet, so the first write has to create it along with a/b.
// Reading back through "./" shows that a harmless dot segment is accepted.
TEST_F(HostFunctions, FilesStayInsideThePluginFolder) {
  HostApiImpl api(host_, "dev.test.k", dir_);
  const std::string data = "abc";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  ASSERT_TRUE(api.fs_write("a/b/c.txt", bytes));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "a" / "b" / "c.txt"));
  EXPECT_EQ(text(api.fs_read("./a/b/c.txt").value()), "abc");

  struct Case {
    const char* path;
    const char* error;
  };
  // The first two paths are refused by their form. The third is acceptable, so it gets as far as
  // opening the file and answers with an I/O error, not a refusal.
  for (const auto& c : {
           Case{"../x", "fs_read refused: path traversal not allowed: ../x"},
           Case{"/etc/hostname", "fs_read refused: absolute path not allowed: /etc/hostname"},
           Case{"missing.txt", "plugin state I/O failed: No such file or directory"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(api.fs_read(c.path).error().display(), c.error);
  }
  EXPECT_EQ(api.fs_write("../x", bytes).error().display(),
            "fs_write refused: path traversal not allowed: ../x");
  // dir_ is root/plugin, so "../x" would have landed at root/x.
  EXPECT_FALSE(std::filesystem::exists(config_.root() / "x"));
}

// The manifest grants rights and the entry is code: a plugin holding fs.write once
// rewrote its plugin.json and held whatever it named at its next start.
TEST_F(HostFunctions, FilesTheHostLoadsCannotBeWritten) {
  std::filesystem::create_directories(dir_ / "bin");
  for (const char* name : {"plugin.json", "bin/plugin.so"}) std::ofstream(dir_ / name) << "x";
  // Only the entry is passed as a host file; plugin.json is expected to be refused without being
  // listed.
  HostApiImpl api(host_, "dev.test.k", dir_,
                  std::vector<std::filesystem::path>{dir_ / "bin" / "plugin.so"});
  const std::string data = R"({"capabilities":["network.io"]})";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::filesystem::create_symlink("plugin.json", dir_ / "alias.json");
  // "self" points at the plugin folder itself, so self/bin/plugin.so is another spelling of
  // bin/plugin.so.
  std::filesystem::create_directory_symlink(".", dir_ / "self");
  // Each path reaches one of the two host files by another spelling or through a link. The
  // expected text shows that ownership is decided on the resolved file and before the link rule:
  // alias.json is a symlink, yet the answer is "file belongs to the host", not "a link is in the
  // way". The message repeats the path as the plugin wrote it.
  for (const char* path : {"plugin.json", "./plugin.json", "bin//plugin.so", "alias.json",
                           "self/plugin.json", "self/bin/plugin.so"}) {
    SCOPED_TRACE(path);
    auto written = api.fs_write(path, bytes);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(),
              std::string("fs_write refused: file belongs to the host: ") + path);
  }
  for (const char* name : {"plugin.json", "bin/plugin.so"}) {
    std::ifstream in(dir_ / name);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "x") << name;
  }
  // Other files beside them, and reading the manifest, stay allowed.
  EXPECT_TRUE(api.fs_write("bin/data.json", bytes));
  EXPECT_EQ(text(api.fs_read("plugin.json").value()), "x");
}

// Links inside the folder were followed wherever they led.
TEST_F(HostFunctions, LinksThatLeaveTheFolderAreRefused) {
  const auto outside = config_.root() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(dir_);
  std::ofstream(outside / "secret.txt") << "secret";
  std::filesystem::create_directory_symlink(outside, dir_ / "out");
  std::filesystem::create_symlink(outside / "secret.txt", dir_ / "secret.txt");
  // The target does not exist, so a check that merely looks for an existing file outside would
  // miss it, and a write through the link would create outside/new.txt.
  std::filesystem::create_symlink(outside / "new.txt", dir_ / "dangling.txt");
  HostApiImpl api(host_, "dev.test.k", dir_);
  const std::string data = "overwritten";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // "out/sub/new.txt" covers the creation of parent folders: neither sub nor the file exists, and
  // a refusal that came too late would leave outside/sub behind.
  for (const char* path : {"out/secret.txt", "secret.txt", "dangling.txt", "out/sub/new.txt"}) {
    SCOPED_TRACE(path);
    // Reads and writes share the rule, so their messages differ only in the operation's name.
    const std::string error = std::string(" refused: path leaves the plugin folder: ") + path;
    EXPECT_EQ(api.fs_read(path).error().display(), "fs_read" + error);
    EXPECT_EQ(api.fs_write(path, bytes).error().display(), "fs_write" + error);
  }
  // An error alone does not prove that nothing happened, so the outside folder is inspected as
  // well.
  std::ifstream in(outside / "secret.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "secret");
  EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside / "sub"));
}

// A hard link to plugin.json once let a plugin rewrite its own rights. No write goes
// through a link of any kind, even one that stays inside the folder, and a refused
// file keeps its contents.
TEST_F(HostFunctions, WritesNeverGoThroughALink) {
  std::filesystem::create_directories(dir_ / "inner");
  std::ofstream(dir_ / "plugin.json") << "manifest";
  std::ofstream(dir_ / "inner" / "data.txt") << "data";
  // A hard link has no target to resolve: hard.json is a regular file inside the folder whose path
  // differs from plugin.json, so comparing paths cannot tie the two together. The link count gives
  // it away, which is why twin.txt, a second name for ordinary data, is refused too.
  std::filesystem::create_hard_link(dir_ / "plugin.json", dir_ / "hard.json");
  std::filesystem::create_hard_link(dir_ / "inner" / "data.txt", dir_ / "twin.txt");
  std::filesystem::create_symlink("inner/data.txt", dir_ / "soft.txt");
  std::filesystem::create_directory_symlink("inner", dir_ / "via");
  HostApiImpl api(host_, "dev.test.k", dir_);
  const std::string data = R"({"capabilities":["network.io"]})";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  struct Case {
    const char* path;
    const char* why;
  };
  for (const auto& c :
       {Case{"hard.json", "the file has another name (a hard link)"},
        Case{"twin.txt", "the file has another name (a hard link)"},
        Case{"soft.txt", "a link is in the way"}, Case{"via/data.txt", "a link is in the way"},
        Case{"via/new.txt", "a link is in the way"}}) {
    SCOPED_TRACE(c.path);
    auto written = api.fs_write(c.path, bytes);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), fmt::format("fs_write refused: {}: {}", c.why, c.path));
    EXPECT_EQ(written.error().kind, sonvex_plugin::PluginErrorKind::Validation);
  }
  // The originals are read by their first names; a write through a hard link would have changed
  // them, since both names share one content.
  for (const auto& [name, kept] :
       {std::pair{"plugin.json", "manifest"}, std::pair{"inner/data.txt", "data"}}) {
    std::ifstream in(dir_ / name);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kept) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "inner" / "new.txt"));
  // The folder by its own name is written into.
  ASSERT_TRUE(api.fs_write("inner/new.txt", bytes));
}

// A plugin with fs.write once filled the disk 16 MiB at a time. The folder's files
// together stay under the quota; rewriting a file counts it once.
TEST_F(HostFunctions, APluginsFilesStayUnderItsQuota) {
  namespace limits = sonvex_plugin::limits;
  std::filesystem::create_directories(dir_);
  {
    // Sparse: it takes the room it names without writing it.
    std::ofstream(dir_ / "big.bin").put('x');
    // The temporary stream above is closed at the end of its statement, before the size is set.
    // The file then leaves exactly 3 MiB of the quota free.
    std::filesystem::resize_file(dir_ / "big.bin", limits::kMaxPluginFolderBytes - (3 << 20));
  }
  HostApiImpl api(host_, "dev.test.k", dir_);
  // With 3 MiB free, the first 2 MiB write leaves 1 MiB. Rewriting a.bin fits only if its old 2
  // MiB are deducted, as counting both would need 4 MiB. b.bin with another 2 MiB really does need
  // 4 MiB and is refused.
  const std::vector<std::uint8_t> two_mib(2 << 20, 'a');
  ASSERT_TRUE(api.fs_write("a.bin", two_mib));
  ASSERT_TRUE(api.fs_write("a.bin", two_mib));  // the old contents do not count
  auto over = api.fs_write("b.bin", two_mib);
  ASSERT_FALSE(over);
  EXPECT_TRUE(
      over.error().display().starts_with("fs_write refused: the plugin's files would take "))
      << over.error().display();
  EXPECT_TRUE(over.error().display().ends_with(
      fmt::format("over its quota of {} bytes: b.bin", limits::kMaxPluginFolderBytes)))
      << over.error().display();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.bin"));
  // The refused write used up nothing: 1 MiB is still free, so 1000 bytes fit under the same name.
  EXPECT_TRUE(api.fs_write("b.bin", std::vector<std::uint8_t>(1000, 'b')));
}

// The innermost array is empty and counts as a level: depth 3 gives "[[[]]]". So 64 is the deepest
// value accepted and 65 the first refused.
std::string nested_array(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A 200,000-level array once crashed the state file's save; values past the limits
// are refused before anything walks them, and the file keeps what it had.
TEST_F(HostFunctions, ValuesPastTheirLimitsAreRefused) {
  start_with_k();
  HostApiImpl api(host_, "dev.test.k", plugins_dir() / "k");
  ASSERT_TRUE(api.set_config("kept", 1));
  ASSERT_TRUE(api.set_config("deep enough", nlohmann::json::parse(nested_array(64))));
  struct Case {
    const char* name;
    std::string key;
    std::string value;  // parsed in the loop: a copy of a deep value would recurse
    const char* error;
  };
  // The 200,000-level text is also 400,000 bytes long, over the size limit, yet the expected error
  // names the depth. Depth therefore has to be checked before size; swapping the two checks
  // changes this message.
  const Case cases[] = {
      {"deep", "k", nested_array(200'000), "config value nests deeper than 64 levels"},
      {"one too deep", "k", nested_array(65), "config value nests deeper than 64 levels"},
      {"long key", std::string(300, 'k'), "1", "config key is longer than 256 bytes"},
      {"large", "k", '"' + std::string(300'000, 'v') + '"',
       "config value is larger than 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed value is a temporary, so it moves into the by-value parameter. A named variable
    // passed here would be copied level by level.
    auto set = api.set_config(c.key, nlohmann::json::parse(c.value));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().display(), c.error);
  }
  // Each value is below the 262,144-byte limit for one value, and five make 1,000,000 bytes, still
  // under the plugin's total of 1,048,576. A sixth would bring it to 1,200,000.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(api.set_config(fmt::format("big{}", i), std::string(200'000, 'b'))) << i;
  }
  auto full = api.set_config("big5", std::string(200'000, 'b'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(),
            "configuration of dev.test.k would be larger than "
            "1048576 bytes");
  // A value saved before all the refusals is still there, so a refused save did not replace the
  // configuration.
  EXPECT_EQ(api.get_config("kept"), nlohmann::json(1));

  auto deep_event = api.emit_event("t", nlohmann::json::parse(nested_array(200'000)));
  ASSERT_FALSE(deep_event);
  EXPECT_EQ(deep_event.error().display(), "event payload nests deeper than 64 levels");
  // The payload is raw bytes, so its length is what counts: 300,000 against 262,144.
  auto big_message = api.send_message({sonvex_plugin::MessageTarget::Kind::Broadcast, ""},
                                      HostApiImpl::Bytes(300'000, 'm'));
  ASSERT_FALSE(big_message);
  EXPECT_EQ(big_message.error().display(), "message payload is longer than 262144 bytes");
}

// get_config keeps the parsed file in memory; every change still shows: the host's
// own saves and another program's rewrite of the file.
TEST_F(HostFunctions, CachedConfigFollowsEveryChange) {
  start_with_k();
  HostApiImpl api(host_, "dev.test.k", plugins_dir() / "k");
  ASSERT_TRUE(api.set_config("a", 1));
  EXPECT_EQ(api.get_config("a"), nlohmann::json(1));
  ASSERT_TRUE(api.set_config("a", 2));
  EXPECT_EQ(api.get_config("a"), nlohmann::json(2));
  // This save goes through the host and bypasses `api`, as a change from the front end would.
  ASSERT_TRUE(host_->set_config("dev.test.k", "a", 3));
  EXPECT_EQ(api.get_config("a"), nlohmann::json(3));
  {
    // The inner block closes the stream, so the whole file is written before the next read.
    std::ofstream out(plugin_state_path(), std::ios::trunc);
    out << R"({"dev.test.k":{"enabled":true,"config":{"a":22}}})";
  }
  // Nothing told the host about this rewrite; get_config has to notice by itself that its parsed
  // copy is out of date.
  EXPECT_EQ(api.get_config("a"), nlohmann::json(22));
}

// 200 calls with texts of megabytes once left the host holding 850 MB.
TEST_F(HostFunctions, LogLinesAreCutAndLimitedPerSecond) {
  // The host is not started and no such plugin is installed; the log ring takes lines under the id
  // alone.
  HostApiImpl api(host_, "dev.test.k", dir_);
  const std::string huge(4 << 20, 'x');
  for (int i = 0; i < 200; ++i) api.log(2, huge);
  const auto lines = host_->logs().lines("dev.test.k");
  ASSERT_FALSE(lines.empty());
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  EXPECT_LE(bytes, sonvex_plugin::limits::kMaxLogBytes);
  // The 4 MiB text is cut to 4096 bytes and marked with an ellipsis. Level 2 is INFO, and the
  // "[INFO] " prefix is added on top of the cut text.
  EXPECT_EQ(lines.back(), "[INFO] " + std::string(4096, 'x') + "\u2026");
  // The second's allowance is spent in a loop this short; what is over it is counted
  // in the first line of a later second.
  if (lines.size() == sonvex_plugin::limits::kMaxLogLinesPerSecond) {
    // Tries made within the same second are dropped as well, leaving a line of x's at the end. The
    // first try admitted in a later second ends the wait.
    ASSERT_TRUE(testing::eventually([&] {
      api.log(2, "later");
      const auto now = host_->logs().lines("dev.test.k");
      return now.back() == "[INFO] later";
    }));
    bool counted = false;
    for (const auto& line : host_->logs().lines("dev.test.k")) {
      // Only the ending is compared: the number in front includes the "later" tries that were
      // dropped, so it varies from run to run.
      counted = counted || line.ends_with("log lines dropped (more than 100 in a second)");
    }
    EXPECT_TRUE(counted);
  }
}

TEST_F(HostFunctions, ConfigurationIsSavedWithoutTellingThePlugin) {
  start_with_k();
  HostApiImpl api(host_, "dev.test.k", plugins_dir() / "k");
  ASSERT_TRUE(api.set_config("k", 5));
  EXPECT_EQ(api.get_config("k"), nlohmann::json(5));
  // A missing key gives an empty optional, which is also what get_config answers on failure.
  EXPECT_FALSE(api.get_config("never"));
  std::ifstream state(plugin_state_path());
  const std::string saved((std::istreambuf_iterator<char>(state)), {});
  // The quotes on both sides matter: the id dev.test.k also ends in k, but has no quote right
  // before it.
  EXPECT_NE(saved.find("\"k\""), std::string::npos) << saved;
  // The front end's change is told; once it has arrived, the earlier one would have.
  ASSERT_TRUE(host_->set_config("dev.test.k", "other", 1));
  ASSERT_TRUE(testing::eventually([&] {
    return has_line(*host_, "dev.test.k",
                    R"([INFO] message host config:changed {"key":"other","value":1})");
  }));
  // Checking for an absence means something only after the wait above: the later change has been
  // delivered by then, so a message about "k" would already be in the log.
  for (const auto& line : host_->logs().lines("dev.test.k")) {
    EXPECT_EQ(line.find(R"("key":"k")"), std::string::npos) << line;
  }
}

TEST_F(HostFunctions, ControlsFailUntilTheServerAttachesThem) {
  HostApiImpl api(host_, "dev.test.k", dir_);
  // The host was created without controls. display() puts "plugin runtime error: " in front of a
  // Runtime error's own text.
  const std::string text = "plugin runtime error: server controls are not attached";
  EXPECT_EQ(api.get_muted().error().display(), text);
  EXPECT_EQ(api.set_muted(true).error().display(), text);
  EXPECT_EQ(api.get_monitoring().error().display(), text);
  EXPECT_EQ(api.set_monitoring(true).error().display(), text);
  EXPECT_EQ(api.get_dsp_settings().error().display(), text);
  EXPECT_EQ(api.set_dsp_settings("{}").error().display(), text);
}

TEST_F(HostFunctions, ClipboardErrorsNameTheirSide) {
  // Removes DISPLAY for the length of the test, so the result does not depend on the desktop it
  // runs on. It comes before the HostApiImpl, whose constructor obtains the system clipboard.
  sonvex_core::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  HostApiImpl api(host_, "p", dir_);
  EXPECT_EQ(api.clipboard_read().error().display(),
            "plugin runtime error: clipboard read: The selected clipboard is not supported with "
            "the current system configuration.");
  EXPECT_EQ(api.clipboard_write("x").error().display(),
            "plugin runtime error: clipboard write: The selected clipboard is not supported with "
            "the current system configuration.");
}

TEST_F(HostFunctions, AudioStateAndDevicesFollowTheServersParts) {
  // With no parts attached, both calls give their empty answers and do not fail.
  EXPECT_EQ(HostApiImpl(host_, "p", dir_).audio_state(), sonvex_plugin::AudioState{});
  EXPECT_TRUE(HostApiImpl(host_, "p", dir_).connected_devices().empty());

  auto reservation = std::make_shared<session::AudioReservation>();
  auto audio = std::make_shared<session::LiveAudioState>();
  audio->sample_rate_hz.store(48000);
  audio->channel_count.store(2);
  audio->set_muted(true);
  // Audio state, phone slot, reservation, life cycle and browsers are supplied; the second part
  // stays null. No phone is active and nothing is reserved yet, so the two browsers are the one
  // reason left for streaming.
  auto served = PluginHost::create(
      {audio, nullptr, std::make_shared<session::ActiveClientSlot>(), reservation,
       std::make_shared<FixedLifecycle>(true), std::make_shared<FixedBrowsers>(2)},
      std::make_shared<NullFrontendServices>());
  HostApiImpl api(served, "p", dir_);
  const sonvex_plugin::AudioState state = api.audio_state();
  EXPECT_TRUE(state.streaming);  // the browsers
  EXPECT_EQ(state.sample_rate, 48000u);
  EXPECT_EQ(state.channels, 2u);
  EXPECT_TRUE(state.muted);

  using Device = sonvex_plugin::ConnectedDevice;
  const Device web{"web", "web client", true};
  // Browsers have no identity of their own here: a count of two gives two equal entries.
  EXPECT_EQ(api.connected_devices(), (std::vector<Device>{web, web}));
  auto [tx, rx] = runtime::Channel<sonvex_protocol::MessageWrapper>::make(4);
  // Filling the sender slot stands for a phone whose control channel is up. Without a reservation
  // it is listed first, as "pending..." and with its last field false.
  served->phone_sender()->with_lock([&](auto& slot) { slot = tx; });
  EXPECT_EQ(api.connected_devices(),
            (std::vector<Device>{{"wifi", "pending...", false}, web, web}));
  (void)reservation->hand_over(session::PeerAddress::v4({127, 0, 0, 1}), std::nullopt, 50123);
  EXPECT_EQ(api.connected_devices()[0], (Device{"usb", "127.0.0.1:50123", true}));
  // The bytes not named are zero, so with the last one set to 1 the address reads fe80::1.
  std::array<std::uint8_t, 16> v6{0xfe, 0x80};
  v6[15] = 1;
  (void)reservation->hand_over(session::PeerAddress::v6(v6), 7, 4000);
  // The second hand-over replaces the first, and a non-loopback address makes the phone "wifi".
  // The 7 passed along with the address does not show up in the text.
  EXPECT_EQ(api.connected_devices()[0], (Device{"wifi", "[fe80::1]:4000", true}));
}

// A WebAssembly plugin that sets a 50 ms timeout in init and logs every message's
// payload hears its timer once the host has started it.
TEST_F(HostFunctions, AWebAssemblyPluginHearsItsTimer) {
  // Capturing starts before the host does, so the plugin's line cannot be missed.
  sonvex_log::ScopedCapture capture;
  const auto folder = plugins_dir() / "timer";
  testing::write_file(folder / "plugin.json",
                      R"({"id":"dev.test.timer","name":"timer","version":"1.0.0",)"
                      R"("runtime":"wasm","entry":"main.wat"})");
  // alloc hands out rising addresses from 1024 and reserves one byte more than asked, because
  // handle_message writes a zero at p + n to end the text for log. A first request for 25 bytes
  // gets 1024 to 1049, and the next starts at 1050. dealloc does nothing, so memory is not reused;
  // the single page is ample for this exchange. The timer's text sits at 16, below the allocated
  // range.
  testing::write_file(folder / "main.wat", R"((module
  (import "sonvex" "log" (func $log (param i32 i32)))
  (import "sonvex" "set_timeout" (func $set_timeout (param i64 i32) (result i64)))
  (memory (export "memory") 1)
  (data (i32.const 16) "x\00")
  (global $next (mut i32) (i32.const 1024))
  (func (export "alloc") (param $n i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (i32.add (local.get $n) (i32.const 1))))
    (local.get $p))
  (func (export "dealloc") (param i32 i32))
  (func (export "init") (result i32)
    (drop (call $set_timeout (i64.const 50) (i32.const 16)))
    (i32.const 0))
  (func (export "handle_message") (param $p i32) (param $n i32) (result i32)
    (i32.store8 (i32.add (local.get $p) (local.get $n)) (i32.const 0))
    (call $log (i32.const 2) (local.get $p))
    (i32.const 0))))");
  testing::save_enabled({{"dev.test.timer", true}});
  host_->start();
  // This is the program log's form, "[{id}] {message}". The timer is 1 because init's call is the
  // first to draw an id from this instance's counter.
  const std::string line = R"([dev.test.timer] {"payload":"x","timer":1})";
  EXPECT_TRUE(testing::eventually([&] { return !capture.matching(line).empty(); }));
}

// Requests against a local HTTPS server, one suite-wide (its certificates are slow).
class PluginHttp : public ::testing::Test {
 protected:
  // started_ stays false when the server is unavailable, and SetUp tells the two cases apart:
  // unavailable skips the test, while a failed start fails it.
  static void SetUpTestSuite() {
    server_ = std::make_unique<sonvex_core::testing::HttpsServer>();
    if (server_->available()) started_ = server_->start();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_->available()) GTEST_SKIP() << server_->why();
    ASSERT_TRUE(started_);
  }
  // One second in all keeps the timeout cases short: the /slow addresses used below delay for 3 or
  // 4 seconds. The CA file is what lets the client accept the local server's certificate.
  HostApiOptions options(std::filesystem::path ca) const {
    return {.http = {.total_limit = 1s, .test_ca_file = std::move(ca)}};
  }
  // Sends one request and waits for its reply message. It uses EXPECT because gtest's ASSERT
  // macros need a void function; on a missing reply it returns null JSON, so that got.back() is
  // not called on an empty vector.
  nlohmann::json reply(HostApiImpl& api, std::string_view method, const std::string& url,
                       std::string_view headers = "", std::string_view body = "") {
    auto id = api.http_request(method, url, headers, {body.begin(), body.end()});
    EXPECT_TRUE(id);
    // One request at a time, so the newest reply is this one's.
    auto got = inbox_.wait_for(++replies_);
    EXPECT_EQ(got.size(), replies_);
    if (got.size() != replies_) return {};
    auto json = nlohmann::json::parse(got.back());
    EXPECT_EQ(json["request"], *id);
    return json;
  }

  static inline std::unique_ptr<sonvex_core::testing::HttpsServer> server_;
  static inline bool started_ = false;
  std::shared_ptr<PluginHost> host_ =
      PluginHost::create({}, std::make_shared<NullFrontendServices>());
  // Declared after host_, whose bus it subscribes to. It hears the replies of every HostApiImpl on
  // that host, so replies_ counts across instances while request ids are per instance.
  TopicInbox inbox_{*host_->bus(), "http:response"};
  std::size_t replies_ = 0;
};

TEST_F(PluginHttp, RepliesArriveAsMessages) {
  HostApiImpl api(host_, "p", "/nowhere", options(server_->ca_file()));
  const auto not_found = reply(api, "GET", server_->url("/status/404?body=nope"));
  // An HTTP error status still counts as a successful exchange: ok is true and error is null. The
  // whole text can be compared because nlohmann::json dumps object keys in sorted order.
  EXPECT_EQ(not_found.dump(), R"({"body":"nope","error":null,"ok":true,"request":1,"status":404})");

  // The reply's body is itself the echo server's JSON text, hence the second parse. The lower-case
  // method must arrive unchanged.
  const auto echoed = nlohmann::json::parse(
      reply(api, "get", server_->url("/echo"), R"({"X-B":"2","X-A":"1"})", "hi")["body"]
          .get<std::string>());
  EXPECT_EQ(echoed["method"], "get");
  EXPECT_EQ(echoed["body"], "hi");
  std::vector<std::string> names;
  for (const auto& h : echoed["headers"]) names.push_back(h[0]);
  EXPECT_LT(std::ranges::find(names, "X-A"), std::ranges::find(names, "X-B"));  // name order

  EXPECT_EQ(reply(api, "HEAD", server_->url("/redirect"))["status"], 302);  // not followed
}

TEST_F(PluginHttp, FailuresArriveAsFailureReplies) {
  HostApiImpl api(host_, "p", "/nowhere", options(server_->ca_file()));
  // Trusts a CA that did not issue the server's certificate, so the TLS handshake has to fail.
  HostApiImpl untrusting(host_, "p", "/nowhere", options(server_->untrusted_ca_file()));
  struct Case {
    const char* name;
    HostApiImpl& api;
    std::string method, url, headers, error;  // a part of the error text
  };
  // Even malformed headers or methods do not fail the call itself: reply() expects an id each
  // time, and the failure arrives later as a message with ok false, status 0 and an empty body.
  const Case cases[] = {
      {"number header", api, "GET", server_->url("/echo?n"), R"({"X-N":1})",
       "header X-N must be a string"},
      {"array headers", api, "GET", server_->url("/echo"), "[1]", "invalid headers json: "},
      {"bad method", api, "G T", server_->url("/echo"), "", "invalid HTTP method"},
      {"slow head", api, "HEAD", server_->url("/slow?ms=4000"), "", "timed out"},
      {"untrusted certificate", untrusting, "GET", server_->url("/status/200"), "", "certificate"},
      {"local file", api, "GET", "file:///etc/hostname", "", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = reply(c.api, c.method, c.url, c.headers);
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["status"], 0);
    EXPECT_EQ(got["body"], "");
    EXPECT_NE(got["error"].get<std::string>().find(c.error), std::string::npos) << got.dump();
  }
  // The query "?n" marks the numeric-header case, the only one using it, so its absence from the
  // server's log shows that the headers were rejected before a request went out.
  EXPECT_EQ(server_->log().find("/echo?n"), std::string::npos);  // nothing was sent
}

// Requests ran in parallel without a cap; past it a request is refused at once, and
// a slot comes free with each reply.
TEST_F(PluginHttp, RequestsInFlightAreCapped) {
  HostApiImpl api(host_, "p", "/nowhere", options(server_->ca_file()));
  constexpr auto kLimit = sonvex_plugin::limits::kMaxHttpInFlight;
  // The server would answer after 3 s but the client gives up after 1 s, so all eight slots stay
  // taken while the next request is tried.
  for (std::size_t i = 0; i < kLimit; ++i) {
    ASSERT_TRUE(api.http_request("HEAD", server_->url("/slow?ms=3000"), "", {})) << i;
  }
  auto refused = api.http_request("GET", server_->url("/status/200"), "", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "plugin runtime error: too many HTTP requests in flight (limit 8)");
  // The timed-out requests publish failure replies, and these count as replies too.
  ASSERT_EQ(inbox_.wait_for(kLimit).size(), kLimit);
  // The count goes down after the publish: a later request finds a free slot.
  ASSERT_TRUE(testing::eventually(
      [&] { return api.http_request("GET", server_->url("/status/200"), "", {}).has_value(); }));
  // The body alone is exactly the limit, so the refusal shows that the other parts of the request
  // are counted with it.
  const std::string big(sonvex_plugin::limits::kMaxHttpRequestBytes, 'b');
  EXPECT_EQ(api.http_request("POST", server_->url("/echo"), "", {big.begin(), big.end()})
                .error()
                .display(),
            "HTTP request is larger than 1048576 bytes");
}

// Timers and requests draw from one counter per instance.
TEST_F(PluginHttp, SharesTheIdsWithTheTimers) {
  HostApiImpl api(host_, "p", "/nowhere", options(server_->ca_file()));
  // With 60 s delays neither timer fires during the test; destroying `api` cancels both.
  EXPECT_EQ(api.set_timeout(60'000, "t").value(), 1u);
  EXPECT_EQ(api.http_request("GET", server_->url("/status/200"), "", {}).value(), 2u);
  EXPECT_EQ(api.set_interval(60'000, "i").value(), 3u);
  // The request got id 2 after the timer's 1, and its reply carries that same number.
  EXPECT_EQ(nlohmann::json::parse(inbox_.wait_for(1).at(0))["request"], 2);
}

}  // namespace
}  // namespace sonvex_core::plugins
