#include "sonvex-core/plugins/api.hpp"

#include <gtest/gtest.h>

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

namespace sonvex_core::plugins {
namespace {

using namespace std::chrono_literals;
using testing::has_line;

std::string text(const sonvex_protocol::Bytes& b) { return {b.begin(), b.end()}; }

// The payloads a bus carries on one topic, whoever publishes them.
class TopicInbox {
 public:
  TopicInbox(MessageBus& bus, std::string topic) {
    bus.subscribe(std::move(topic), [state = state_](const BusMessage& m) {
      std::lock_guard lock(state->mutex);
      state->payloads.push_back(text(m.payload));
      state->cv.notify_all();
    });
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(state_->mutex);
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

class FixedLifecycle final : public LifecycleProbe {
 public:
  explicit FixedLifecycle(bool running) : running_(running) {}
  bool running_now() const override { return running_; }

 private:
  bool running_;
};
class FixedBrowsers final : public WebClientsProbe {
 public:
  explicit FixedBrowsers(std::uint64_t n) : n_(n) {}
  std::uint64_t web_clients_now() const override { return n_; }

 private:
  std::uint64_t n_;
};

class HostFunctions : public ::testing::Test {
 protected:
  std::shared_ptr<PluginHost> start_with_k() {
    testing::install(testing::host_plugin("k"), "k");
    testing::save_enabled({{"dev.test.k", true}});
    host_ = PluginHost::create({}, std::make_shared<testing::RecordingServices>());
    host_->start();
    return host_;
  }

  sonvex_core::testing::ScopedConfigDir config_;
  std::shared_ptr<PluginHost> host_ =
      PluginHost::create({}, std::make_shared<NullFrontendServices>());
  std::filesystem::path dir_ = config_.root() / "plugin";
};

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
  for (const auto& c : {
           Case{"../x", "plugin manifest validation failed: path traversal not allowed: ../x"},
           Case{"/etc/hostname",
                "plugin manifest validation failed: absolute path not allowed: "
                "/etc/hostname"},
           Case{"missing.txt", "plugin state I/O failed: No such file or directory"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(api.fs_read(c.path).error().display(), c.error);
  }
  EXPECT_EQ(api.fs_write("../x", bytes).error().display(),
            "plugin manifest validation failed: path traversal not allowed: ../x");
  EXPECT_FALSE(std::filesystem::exists(config_.root() / "x"));
}

TEST_F(HostFunctions, ConfigurationIsSavedWithoutTellingThePlugin) {
  start_with_k();
  HostApiImpl api(host_, "dev.test.k", plugins_dir() / "k");
  ASSERT_TRUE(api.set_config("k", 5));
  EXPECT_EQ(api.get_config("k"), nlohmann::json(5));
  EXPECT_FALSE(api.get_config("never"));
  std::ifstream state(plugin_state_path());
  const std::string saved((std::istreambuf_iterator<char>(state)), {});
  EXPECT_NE(saved.find("\"k\""), std::string::npos) << saved;
  // The front end's change is told; once it has arrived, the earlier one would have.
  ASSERT_TRUE(host_->set_config("dev.test.k", "other", 1));
  ASSERT_TRUE(testing::eventually([&] {
    return has_line(*host_, "dev.test.k",
                    R"([INFO] message host config:changed {"key":"other","value":1})");
  }));
  for (const auto& line : host_->logs().lines("dev.test.k")) {
    EXPECT_EQ(line.find(R"("key":"k")"), std::string::npos) << line;
  }
}

TEST_F(HostFunctions, ControlsFailUntilTheServerAttachesThem) {
  HostApiImpl api(host_, "dev.test.k", dir_);
  const std::string text = "plugin runtime error: server controls are not attached";
  EXPECT_EQ(api.get_muted().error().display(), text);
  EXPECT_EQ(api.set_muted(true).error().display(), text);
  EXPECT_EQ(api.get_monitoring().error().display(), text);
  EXPECT_EQ(api.set_monitoring(true).error().display(), text);
  EXPECT_EQ(api.get_dsp_settings().error().display(), text);
  EXPECT_EQ(api.set_dsp_settings("{}").error().display(), text);
}

TEST_F(HostFunctions, ClipboardErrorsNameTheirSide) {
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
  EXPECT_EQ(HostApiImpl(host_, "p", dir_).audio_state(), sonvex_plugin::AudioState{});
  EXPECT_TRUE(HostApiImpl(host_, "p", dir_).connected_devices().empty());

  auto reservation = std::make_shared<session::AudioReservation>();
  auto audio = std::make_shared<session::LiveAudioState>();
  audio->sample_rate_hz.store(48000);
  audio->channel_count.store(2);
  audio->set_muted(true);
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
  EXPECT_EQ(api.connected_devices(), (std::vector<Device>{web, web}));
  auto [tx, rx] = runtime::Channel<sonvex_protocol::MessageWrapper>::make(4);
  served->phone_sender()->with_lock([&](auto& slot) { slot = tx; });
  EXPECT_EQ(api.connected_devices(),
            (std::vector<Device>{{"wifi", "pending...", false}, web, web}));
  (void)reservation->hand_over(session::PeerAddress::v4({127, 0, 0, 1}), std::nullopt, 50123);
  EXPECT_EQ(api.connected_devices()[0], (Device{"usb", "127.0.0.1:50123", true}));
  std::array<std::uint8_t, 16> v6{0xfe, 0x80};
  v6[15] = 1;
  (void)reservation->hand_over(session::PeerAddress::v6(v6), 7, 4000);
  EXPECT_EQ(api.connected_devices()[0], (Device{"wifi", "[fe80::1]:4000", true}));
}

// A WebAssembly plugin that sets a 50 ms timeout in init and logs every message's
// payload hears its timer once the host has started it.
TEST_F(HostFunctions, AWebAssemblyPluginHearsItsTimer) {
  sonvex_log::ScopedCapture capture;
  const auto folder = plugins_dir() / "timer";
  testing::write_file(folder / "plugin.json",
                      R"({"id":"dev.test.timer","name":"timer","version":"1.0.0",)"
                      R"("runtime":"wasm","entry":"main.wat"})");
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
  const std::string line = R"([dev.test.timer] {"payload":"x","timer":1})";
  EXPECT_TRUE(testing::eventually([&] { return !capture.matching(line).empty(); }));
}

// Requests against a local HTTPS server, one suite-wide (its certificates are slow).
class PluginHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<sonvex_core::testing::HttpsServer>();
    if (server_->available()) started_ = server_->start();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_->available()) GTEST_SKIP() << server_->why();
    ASSERT_TRUE(started_);
  }
  HostApiOptions options(std::filesystem::path ca) const {
    return {.http = {.total_limit = 1s, .test_ca_file = std::move(ca)}};
  }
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
  TopicInbox inbox_{*host_->bus(), "http:response"};
  std::size_t replies_ = 0;
};

TEST_F(PluginHttp, RepliesArriveAsMessages) {
  HostApiImpl api(host_, "p", "/nowhere", options(server_->ca_file()));
  const auto not_found = reply(api, "GET", server_->url("/status/404?body=nope"));
  EXPECT_EQ(not_found.dump(), R"({"body":"nope","error":null,"ok":true,"request":1,"status":404})");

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
  HostApiImpl untrusting(host_, "p", "/nowhere", options(server_->untrusted_ca_file()));
  struct Case {
    const char* name;
    HostApiImpl& api;
    std::string method, url, headers, error;  // a part of the error text
  };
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
  EXPECT_EQ(server_->log().find("/echo?n"), std::string::npos);  // nothing was sent
}

// Timers and requests draw from one counter per instance.
TEST_F(PluginHttp, SharesTheIdsWithTheTimers) {
  HostApiImpl api(host_, "p", "/nowhere", options(server_->ca_file()));
  EXPECT_EQ(api.set_timeout(60'000, "t").value(), 1u);
  EXPECT_EQ(api.http_request("GET", server_->url("/status/200"), "", {}).value(), 2u);
  EXPECT_EQ(api.set_interval(60'000, "i").value(), 3u);
  EXPECT_EQ(nlohmann::json::parse(inbox_.wait_for(1).at(0))["request"], 2);
}

}  // namespace
}  // namespace sonvex_core::plugins
