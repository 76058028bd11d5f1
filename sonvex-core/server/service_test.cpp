/*
 * Checks the audio server's start and stop against loopback phones: the answers, the sink calls,
 * the log text and the state left behind. The service tests share a fixture whose start and stop
 * work on one ServerState and one set of options, so a test shapes a run by changing the options
 * before the call they should affect. By default a fake audio thread and a counting announcer take
 * the place of the real ones; tests that need sound clear spawn_audio to get the real thread. The
 * port and bind address rules are checked first as plain function calls.
 */
#include "sonvex-core/server/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/platform/usbmux/fake_daemon_testing.hpp"
#include "sonvex-core/runtime/raise_count_testing.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/server/lifecycle.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"
#include "sonvex-core/voice/decoder.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::server {
namespace {

using namespace std::chrono_literals;
using config::ConnectionMode;
using runtime::testing::Gate;
using runtime::testing::poll_until;

struct PortCase {
  // Becomes part of the gtest name, so it must be unique in the table and made of letters and
  // digits.
  const char* name;
  std::uint16_t port;
  ConnectionMode mode;
  std::optional<std::uint16_t> udp_port;  // none with error set: refused
  // Empty when the port must be accepted. The test branches on the first character, so this must
  // not be null.
  const char* error;
};

// gtest finds this by argument-dependent lookup and prints the name instead of the struct's raw
// bytes.
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

// Wifi and Usb need the following port for UDP: 8554 gives 8555, while 65535 is refused because
// 65536 does not fit in 16 bits. Web has no UDP port, so 65535 is accepted there and the expected
// value is an empty optional, which is a success and not a refusal.
const PortCase kPortCases[] = {
    {"WifiUsesTheNextPortForUdp", 8554, ConnectionMode::Wifi, 8555, ""},
    {"WifiZero", 0, ConnectionMode::Wifi, std::nullopt,
     "Audio server port must be between 1 and 65534"},
    {"UsbTop", 65535, ConnectionMode::Usb, std::nullopt,
     "Audio server port must be between 1 and 65534 so the following UDP port is valid"},
    {"WebTop", 65535, ConnectionMode::Web, std::nullopt, ""},
    {"WebZero", 0, ConnectionMode::Web, std::nullopt,
     "Web server port must be between 1 and 65535"},
};

class ValidatePorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(ValidatePorts, GivesTheUdpPortOrTheReason) {
  const auto& c = GetParam();
  auto got = validate_ports(c.port, c.mode);
  if (*c.error) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  } else {
    // An ASSERT, since the next check dereferences the result.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.udp_port);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ValidatePorts, ::testing::ValuesIn(kPortCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(BindAddressForMode, UsbStaysOnLoopback) {
  // Usb overrides even an explicit 0.0.0.0. Wifi keeps the given address, IPv6 included, and falls
  // back to all IPv4 interfaces when there is none.
  EXPECT_EQ(bind_address_for_mode(ConnectionMode::Usb, "0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(bind_address_for_mode(ConnectionMode::Wifi, std::nullopt), "0.0.0.0");
  EXPECT_EQ(bind_address_for_mode(ConnectionMode::Wifi, "::"), "::");
}

// An audio thread that answers ready (or fails as told), drains its channel until the
// last sender is gone and then waits at `exit_gate` before it ends.
struct FakeAudio {
  // Silent: ends at once without an answer; Mute: drains without ever answering.
  enum class Start { Ready, Error, Silent, Mute };
  Start start = Start::Ready;
  std::shared_ptr<Gate> exit_gate;  // null: ends at once

  AudioThreadSpawner spawner() const {
    // Captures copies of the two fields and not `this`, because the spawner outlives the temporary
    // FakeAudio it is usually made from.
    return [start = start, gate = exit_gate](
               voice::AudioThreadContext ctx) -> std::expected<voice::AudioThread, std::string> {
      // The sending half moves into the thread, and the receiving half goes back with it for the
      // start to wait on.
      auto ready = runtime::Oneshot<voice::AudioReady>::make();
      auto thread = runtime::NamedThread::start(
          "sonvex-audio",
          [start, gate, rx = std::move(ctx.receiver), tx = std::move(ready.first)]() mutable {
            if (start == Start::Error) {
              tx.send(std::unexpected(std::string("device refused")));
              return;
            }
            // Ending here drops tx unanswered, which the start reports as an exit during startup.
            // Mute keeps tx alive in the loop below, so that start runs into the ready deadline
            // instead.
            if (start == Start::Silent) return;
            if (start != Start::Mute) tx.send({});
            // Both a received item and a 50 ms timeout go round again; only Closed ends the loop.
            // A sender that is still held somewhere therefore keeps this thread alive, and the
            // stop's join with it.
            for (;;) {
              auto got = rx.receive_for(50ms);
              if (!got && got.error() == runtime::RecvError::Closed) break;
            }
            // Lets a test hold the thread past the closing of its channel, so that the stop's join
            // exceeds its limit.
            if (gate) gate->wait();
          });
      if (!thread) return std::unexpected(thread.error());
      return voice::AudioThread{std::move(*thread), std::move(ready.second)};
    };
  }
};

// Counts what the server registers and unregisters, with no multicast involved. The counters are
// atomic because the server's calls can run on a runtime thread while the test thread reads them.
class RecordingAnnouncer final : public ServiceAnnouncer {
 public:
  // The returned handle points at this object with a deleter that does nothing, so dropping it
  // never destroys the announcer. It must not be dereferenced.
  std::expected<std::shared_ptr<discovery::ServiceRegistration>, std::string>
  register_audio_service(std::string_view, std::uint16_t) override {
    // Counted before the failure check, so a refused attempt counts too.
    registered_.fetch_add(1);
    if (fail_) return std::unexpected(std::string("no multicast here"));
    // Any non-null pointer stands for a registration; the type stays opaque here.
    return std::shared_ptr<discovery::ServiceRegistration>(
        reinterpret_cast<discovery::ServiceRegistration*>(this), [](auto*) {});
  }
  std::expected<std::shared_ptr<discovery::ServiceRegistration>, std::string> register_web_service(
      std::string_view bind, std::uint16_t port) override {
    return register_audio_service(bind, port);
  }
  void unregister_service(std::shared_ptr<discovery::ServiceRegistration>) override {
    unregistered_.fetch_add(1);
  }
  bool fail_ = false;
  std::atomic<int> registered_{0}, unregistered_{0};
};

class ServiceTest : public runtime::testing::RuntimeTest {
 protected:
  ServiceTest() = default;
  explicit ServiceTest(runtime::RuntimeOptions options) : RuntimeTest(options) {}

  // Passes options_ as it stands at the call. A test can thus start with the usual deadlines and
  // shorten stop_join just for the stop.
  ServiceAnswer start(std::uint16_t port, const char* mode = "wifi") {
    return run(ServerService::start(state_, port, mode, "127.0.0.1", std::nullopt, options_));
  }
  ServiceAnswer stop() { return run(ServerService::stop(state_, options_)); }
  // The mutex is awaited, so reading the state takes a coroutine. The state pointer is a parameter
  // because parameters are copied into the coroutine's frame, while a capture would live in the
  // closure object and could be gone at a resume.
  LifecycleState lifecycle() {
    return run([](std::shared_ptr<ServerState> s) -> boost::asio::awaitable<LifecycleState> {
      auto held = co_await s->lifecycle().mutex.lock();
      co_return s->lifecycle().value.state;
    }(state_));
  }

  // The order of these members matters. The config directory is set up before the state is
  // created, make_state reads sink_ and null_audio_, and options_ copies announcer_ and
  // null_audio_, so each must be declared above its user.
  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_log::ScopedCapture capture_;
  std::shared_ptr<session::RecordingEventSink> sink_ =
      std::make_shared<session::RecordingEventSink>();
  std::shared_ptr<sonvex_audio::engine::DeviceBackend> null_audio_ =
      sonvex_audio::engine::make_null_backend();
  std::shared_ptr<ServerState> state_ = make_state();
  std::shared_ptr<ServerState> make_state() {
    ServerStateOptions options;
    options.output.backend = null_audio_;
    return ServerState::create(sink_, std::make_shared<plugins::NullFrontendServices>(),
                               std::nullopt, std::move(options));
  }
  std::shared_ptr<RecordingAnnouncer> announcer_ = std::make_shared<RecordingAnnouncer>();
  ServiceOptions options_{announcer_, FakeAudio{}.spawner(), null_audio_, {}};
  // For the tests that wait for a limit to pass; the others keep the product's.
  static constexpr auto kShortLimit = 300ms;
};

TEST_F(ServiceTest, StartsOnceStopsOnceAndCutsThePhoneOff) {
  const auto port = transport::testing::free_port_pair();
  ASSERT_EQ(start(port), fmt::format("Server started on port {}", port));
  EXPECT_FALSE(capture_.matching(fmt::format("[Server] started on port {} (wifi)", port)).empty());
  // The second start must be refused before it registers anything, which is why the count stays at
  // 1.
  EXPECT_EQ(start(port),
            std::unexpected(std::string("Server cannot start while lifecycle is Running")));
  EXPECT_EQ(announcer_->registered_, 1);

  transport::testing::LoopbackPhone phone(port);
  ASSERT_TRUE(phone.handshake(sonvex_protocol::ConnectMessage{1, "android", "tcp"}));
  ASSERT_TRUE(sink_->wait_for<session::calls::DeviceConnected>(3s));
  // Switched on so that the check after the stop shows that the stop switches it off.
  state_->set_spectrum_streaming(true);

  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
  // The phone has not closed its own side, so the end of the stream can only come from the server.
  EXPECT_TRUE(phone.reads_end_of_stream());
  EXPECT_EQ(sink_->count<session::calls::ServerStopped>(), 1u);
  EXPECT_FALSE(capture_.matching("[Server] stopped").empty());
  EXPECT_EQ(announcer_->unregistered_, 1);
  EXPECT_EQ(lifecycle(), LifecycleState::Stopped);
  EXPECT_TRUE(state_->pipeline_ownership().reservation()->is_free());
  EXPECT_FALSE(state_->is_spectrum_streaming());
  EXPECT_TRUE(state_->network_tasks().with_lock([](auto& tasks) { return tasks.empty(); }));

  // Stopping a stopped server is an error and must not tell the sink again: the count is still 1.
  EXPECT_EQ(stop(), std::unexpected(std::string("Server is not running")));
  EXPECT_EQ(sink_->count<session::calls::ServerStopped>(), 1u);
}

// The cancellations that happen all the time while a phone streams (deadlines and
// tokens that lose their races, the polls) are control flow: nothing in the server raises
// an exception for them.
TEST_F(ServiceTest, SteadyStreamingRaisesNoExceptions) {
  options_.spawn_audio = nullptr;  // the real audio thread, on the null output
  const auto port = transport::testing::free_port_pair();
  ASSERT_TRUE(start(port));
  transport::testing::TonePhone phone(port, 440.0, 0.3f);
  ASSERT_TRUE(phone.streaming());
  // Waits for sound to reach the audio state, so that anything raised during set-up falls before
  // the baseline.
  ASSERT_TRUE(poll_until([&] { return state_->audio_state().input_level.load() > 0.0f; }));

  // The count is cumulative, so only the difference between two readings says anything about this
  // stretch.
  const auto raised = runtime::testing::raised_exceptions();
  const auto sent = phone.sent();
  ASSERT_TRUE(poll_until([&] { return phone.sent() >= sent + 50; }));  // 1 s of audio
  EXPECT_EQ(runtime::testing::raised_exceptions() - raised, 0u);
  phone.stop();
  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
}

TEST_F(ServiceTest, APortInUseFailsWithoutResidueAndARetrySucceeds) {
  options_.spawn_audio = nullptr;  // the real audio thread, on the null output
  const auto port = transport::testing::free_port_pair();
  // Occupies the TCP port on the same loopback address that the fixture's start binds, so the
  // server's own bind has to fail.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  // The socket is closed before the first assertion, because a failing ASSERT leaves the test at
  // once and would leak it.
  auto failed = start(port);
  ::close(taken);
  ASSERT_FALSE(failed);
  // The text names the address and port that another program holds.
  EXPECT_EQ(failed.error(),
            fmt::format("Failed to start network server: Address already in use (TCP 127.0.0.1:{})",
                        port));
  EXPECT_FALSE(capture_.matching("[Server] start failed: Failed to start network server").empty());
  EXPECT_FALSE(capture_.matching("[Server] TCP server error: Address already in use").empty());
  EXPECT_EQ(lifecycle(), LifecycleState::Stopped);

  // Starting the same state again, with the real audio thread, shows that the failed attempt left
  // nothing that blocks a later start.
  const auto other = transport::testing::free_port_pair();
  EXPECT_EQ(start(other), fmt::format("Server started on port {}", other));
  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
}

TEST_F(ServiceTest, ALingeringAudioThreadRefusesStartsUntilItHasEnded) {
  auto gate = std::make_shared<Gate>();
  // With the gate closed this thread drains its channel and reports ready as usual, but does not
  // end.
  options_.spawn_audio = FakeAudio{FakeAudio::Start::Ready, gate}.spawner();
  const auto port = transport::testing::free_port_pair();
  ASSERT_TRUE(start(port));

  options_.deadlines.stop_join = kShortLimit;
  EXPECT_EQ(stop(), std::unexpected(std::string(kResidualCleanupText)));
  // The front end is not told that the server has stopped while the audio thread lives on. The
  // lifecycle stays in StoppingResidual, and starts are refused with a text of their own.
  EXPECT_EQ(sink_->count<session::calls::ServerStopped>(), 0u);
  EXPECT_EQ(lifecycle(), LifecycleState::StoppingResidual);
  EXPECT_EQ(start(port),
            std::unexpected(
                std::string("Server is still stopping: the previous audio thread has not exited")));

  gate->open();
  options_.deadlines = {};
  options_.spawn_audio = FakeAudio{}.spawner();
  std::optional<ServiceAnswer> answer;
  // Opening the gate does not end the thread at that instant, so the start is repeated while it
  // answers "still stopping". Success or any other error ends the poll and is judged below.
  ASSERT_TRUE(poll_until([&] {
    answer = start(port);
    return answer->has_value() || answer->error().find("still stopping") == std::string::npos;
  }));
  EXPECT_EQ(*answer, fmt::format("Server started on port {}", port));
  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
}

// An iPhone on USB: its app listens on the phone (the fake daemon's phone side), the
// usb-mode server's watch task tunnels to it, and the phone talks to the listener as
// any phone does, until the stop ends the relay.
TEST_F(ServiceTest, UsbModeRelaysAnIphoneUntilTheStop) {
  namespace mux = platform::usbmux::testing;
  mux::FakeDaemon daemon(mux::phone_script(mux::Json::array({mux::usb_device(4)})), true);
  const auto port = transport::testing::free_port_pair();
  ASSERT_EQ(start(port, "usb"), fmt::format("Server started on port {}", port));

  // Connects to the daemon's phone side and not to the server's port. Nothing sent here reaches
  // the server until the watch task has opened its tunnel.
  transport::testing::LoopbackPhone phone(daemon.phone_port());
  // The handshake is done step by step because the reply has to wait for the tunnel, hence the 20
  // s limit on the read.
  ASSERT_TRUE(phone.send_greeting());
  // The tunnel opens at one of the next passes of the watch task.
  const auto reply = phone.read_exact(sonvex_protocol::kHandshakeSize, 20s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::equal(reply->begin(), reply->end(), sonvex_protocol::kGreetingReply.begin()));
  transport::testing::MessageWrapper first;
  first.connect = sonvex_protocol::ConnectMessage{1, "ios", "usb"};
  ASSERT_TRUE(phone.send_frame(first));
  ASSERT_TRUE(sink_->wait_for<session::calls::DeviceConnected>(20s));
  EXPECT_EQ(capture_.matching("[USB] iOS device 4 connected over usbmux").size(), 1u);
  const auto connects = daemon.requests_of("Connect");
  ASSERT_FALSE(connects.empty());
  // usbmux takes the port with its two bytes swapped. Port 8554 is 0x216A, so 0x6A21, or 27169, is
  // sent; the cast drops the bits that the left shift moves above the lowest 16.
  EXPECT_EQ(connects.back()["PortNumber"], std::uint16_t((port >> 8) | (port << 8)));

  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
  EXPECT_TRUE(phone.reads_end_of_stream(20s));
  // A relay ended by the stop is a normal end and must not be logged as a broken bridge.
  EXPECT_TRUE(capture_.matching("bridge ended").empty());
}

struct AudioFailure {
  const char* name;
  FakeAudio::Start start;
  const char* answer;
};

void PrintTo(const AudioFailure& c, std::ostream* os) { *os << c.name; }

const AudioFailure kAudioFailures[] = {
    {"ThreadReportsAnError", FakeAudio::Start::Error,
     "Failed to start audio output: device refused"},
    {"ThreadEndsWithoutAnswer", FakeAudio::Start::Silent,
     "Failed to start audio output: Audio output exited during startup"},
    {"ThreadNeverAnswers", FakeAudio::Start::Mute,
     "Failed to start audio output: Audio output startup timed out"},
};

// Takes only the parameter interface, since ServiceTest already brings the gtest base class and
// TestWithParam would add a second one.
class ServiceAudioFailure : public ServiceTest,
                            public ::testing::WithParamInterface<AudioFailure> {};

TEST_P(ServiceAudioFailure, EndsTheStartAndLeavesItRepeatable) {
  options_.spawn_audio = FakeAudio{GetParam().start, nullptr}.spawner();
  // Needed for the Mute case, which would otherwise sit out the full default limit.
  options_.deadlines.ready = kShortLimit;
  const auto port = transport::testing::free_port_pair();
  EXPECT_EQ(start(port), std::unexpected(std::string(GetParam().answer)));
  EXPECT_EQ(lifecycle(), LifecycleState::Stopped);
  // No session token may remain from the failed start. The start and stop that follow, with
  // default deadlines and a working thread, show that the state is still usable.
  EXPECT_TRUE(state_->session_token().with_lock([](auto& t) { return !t.has_value(); }));
  options_.deadlines = {};
  options_.spawn_audio = FakeAudio{}.spawner();
  EXPECT_TRUE(start(port));
  EXPECT_TRUE(stop());
}

INSTANTIATE_TEST_SUITE_P(All, ServiceAudioFailure, ::testing::ValuesIn(kAudioFailures),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ServiceTest, AFailedMdnsRegistrationOnlyWarns) {
  announcer_->fail_ = true;
  const auto port = transport::testing::free_port_pair();
  ASSERT_TRUE(start(port));
  EXPECT_FALSE(capture_
                   .matching("[Server] mDNS unavailable, phones must enter the IP manually: "
                             "no multicast here")
                   .empty());
  EXPECT_TRUE(stop());
  // No registration was obtained, so the stop has nothing to hand back.
  EXPECT_EQ(announcer_->unregistered_, 0);
}

TEST_F(ServiceTest, PhonesAreHeldToTheGivenSetUpDeadline) {
  options_.deadlines.connection.greeting = kShortLimit;
  const auto port = transport::testing::free_port_pair();
  ASSERT_TRUE(start(port));
  // Connects and then sends nothing, so only the greeting deadline can end the connection.
  transport::testing::LoopbackPhone silent(port);
  EXPECT_TRUE(silent.reads_end_of_stream(10s));
  // Polled, because the phone may see the close before the log line has been written.
  EXPECT_TRUE(poll_until([&] { return !capture_.matching("handshake read timed out").empty(); }));
  EXPECT_TRUE(stop());
}

TEST_F(ServiceTest, ANetworkTaskIgnoringTheStopIsAbortedOnceTheLimitHasPassed) {
  const auto port = transport::testing::free_port_pair();
  ASSERT_TRUE(start(port));
  options_.deadlines.stop_join = kShortLimit;
  // Waits on an hour-long timer and watches no stop token, so within the test only an abort can
  // end it.
  auto stubborn = rt_.spawn([]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, 1h);
    co_await never.async_wait(boost::asio::use_awaitable);
  }());
  // Put into the server's own list, so the stop waits for it as it does for the server's tasks.
  state_->network_tasks().with_lock([&](auto& tasks) { tasks.push_back(stubborn.handle()); });

  EXPECT_EQ(stop(), ServiceAnswer("Server stopped"));
  EXPECT_EQ(
      capture_.matching("[Server] network task did not stop in time, aborting the rest").size(),
      1u);
  // The stop may answer only after the aborted task has really ended, not merely after asking it
  // to.
  EXPECT_TRUE(stubborn.is_finished());
}

// A front end whose level callback does not return until released, as a console
// write to a pipe nobody reads.
class StuckLevelSink final : public session::ServerEventSink {
 public:
  void device_connected(const session::DeviceInfo&) override {}
  void device_disconnected() override {}
  void audio_metrics(const session::AudioMetrics&) override {}
  void udp_audio_warning() override {}
  void mute_state_changed(bool) override {}
  void audio_level(std::uint32_t) override {
    // Set before blocking, so the test can tell voice that comes out after the front end got stuck
    // from voice that came before.
    entered_.store(true);
    release_.wait();
  }
  void audio_spectrum(std::vector<float>, std::vector<float>) override {}
  void server_stopped() override {}
  void web_client_count(std::size_t) override {}
  void virtual_audio_install_progress(std::string) override {}
  void aec_status_changed(session::AecStatus) override {}
  void monitoring_enabled_changed(bool) override {}
  void plugin_download_progress(const session::PluginDownloadProgress&) override {}

  std::atomic<bool> entered_{false};
  Gate release_;
};

// On the programs' own runtime, whose single worker the stuck front end must not hold.
class ServiceOnDefaultRuntimeTest : public ServiceTest {
 protected:
  ServiceOnDefaultRuntimeTest() : ServiceTest(runtime::RuntimeOptions{}) {}
};

TEST_F(ServiceOnDefaultRuntimeTest, AFrontEndThatNeverReturnsDoesNotStopTheVoice) {
  auto fake = std::make_shared<sonvex_audio::engine::FakeBackend>();
  // The id "mic" is what the test later looks the stream up by. The device is mono at 48000 Hz, so
  // one sample is one frame and 48000 of them last a second.
  fake->set_devices(
      {{"mic", "Sonvex Virtual Microphone", {48000, 1, sonvex_audio::engine::SampleFormat::F32}}});
  auto stuck = std::make_shared<StuckLevelSink>();
  ServerStateOptions state_options;
  state_options.output.backend = fake;
  // Replaces the fixture's state before the start, because the sink is handed over when the state
  // is created.
  state_ = ServerState::create(stuck, std::make_shared<plugins::NullFrontendServices>(),
                               std::nullopt, std::move(state_options));
  options_.spawn_audio = nullptr;  // the real audio thread
  options_.loopback_backend = fake;
  const auto port = transport::testing::free_port_pair();
  ASSERT_TRUE(start(port));

  transport::testing::LoopbackPhone phone(port);
  ASSERT_TRUE(phone.handshake(sonvex_protocol::ConnectMessage{1, "android", "tcp"}));
  // 20 ms of 16-bit PCM per packet, a constant 0.7.
  auto send = [&](std::int32_t sequence) {
    // Relabels the helper's frame as raw PCM. 1920 bytes hold 960 samples of two bytes, which is
    // 20 ms at 48 kHz.
    auto frame = transport::testing::audio_frame(sequence, 1, 1920);
    frame.audio_packet->audio_packet->codec = 0;
    frame.audio_packet->audio_packet->audio_format = voice::kPcmS16;
    return phone.send_frame(frame);
  };
  std::int32_t sequence = 0;
  std::shared_ptr<sonvex_audio::engine::FakeStream> stream;
  std::size_t voiced_frames = 0;
  // Streams, playing what arrives, until the front end has been stuck in its level
  // callback and a further second of voice has come out regardless.
  ASSERT_TRUE(poll_until([&] {
    if (!send(sequence++)) return false;
    // The stream exists only once the server has opened its output, so each pass looks again until
    // it is found.
    if (!stream) stream = fake->last_stream_on("mic");
    if (stream) {
      // Each pass pumps 960 frames, as many as the packet just sent holds, so the test plays at
      // the rate it feeds. A sample counts as 1 only if the callback is already stuck and the
      // value exceeds 0.1, well above silence and below the 0.7 sent. At least 50 passes are
      // needed to reach 48000.
      for (float x : stream->pump(960)) voiced_frames += stuck->entered_.load() && x > 0.1f;
    }
    return voiced_frames >= 48000;
  }));
  // Lets the blocked callback return before the server is stopped and torn down; nothing else
  // would release it.
  stuck->release_.open();
  EXPECT_TRUE(stop());
}

}  // namespace
}  // namespace sonvex_core::server
