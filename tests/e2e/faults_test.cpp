// Hostile input only ever ends the connection that sent it (or is dropped, for UDP):
// the server keeps serving, and a good phone connecting afterwards streams normally.
#include <gtest/gtest.h>

#include <random>

#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/server/service.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"
#include "sonvex-log/sink.hpp"
#include "sonvex-protocol/handshake.hpp"
#include "tests/e2e/child_process.hpp"

namespace sonvex_e2e {
namespace {

using namespace std::chrono_literals;
using sonvex_core::runtime::testing::poll_until;
using sonvex_core::server::ServerService;
using sonvex_core::transport::testing::LoopbackDatagrams;
using sonvex_core::transport::testing::LoopbackPhone;
namespace calls = sonvex_core::session::calls;

// Draws n bytes from the caller's generator and advances it, so the order of calls decides what
// each fault sends. The distribution is over int because the standard doesn't allow it for 8-bit
// types.
std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = std::uint8_t(byte(rng));
  return out;
}

TEST(Faults, HostileInputEndsOnlyItsOwnConnectionAndAGoodPhoneStreamsAfterwards) {
  sonvex_core::testing::ScopedConfigDir config;
  // Installed before the server starts, since the wait further down counts the "disconnected"
  // lines captured from all the bad connections.
  sonvex_log::ScopedCapture capture;
  sonvex_core::runtime::Runtime rt(sonvex_core::runtime::RuntimeOptions{.worker_threads = 4});
  auto sink = std::make_shared<sonvex_core::session::RecordingEventSink>();
  sonvex_core::server::ServerStateOptions state_options;
  state_options.output.backend = sonvex_audio::engine::make_null_backend();
  auto state = sonvex_core::server::ServerState::create(
      sink, std::make_shared<sonvex_core::plugins::NullFrontendServices>(), std::nullopt,
      std::move(state_options));
  sonvex_core::server::ServiceOptions options;
  options.loopback_backend = sonvex_audio::engine::make_null_backend();
  // A pair, because the stream connections use this port and the datagrams go to the next one.
  const auto port = sonvex_core::transport::testing::free_port_pair();
  auto started =
      rt.block_on(ServerService::start(state, port, "wifi", "127.0.0.1", std::nullopt, options));
  // Two checks: block_on may give no result at all, and the result it gives may hold an error.
  ASSERT_TRUE(started && *started);

  // A fixed seed makes a failing run repeatable, as long as the draws below keep their order.
  const unsigned seed = 20261215;
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  // Counts the bad connections, each of which must leave a "disconnected" line in the log: 8 + 1 +
  // 1 + 1 = 11 by the time of the wait. Datagrams have no connection and aren't counted.
  std::size_t faults = 0;
  // For a fault where the phone keeps its socket open: end of stream then shows that the server
  // closed the connection.
  auto ended = [&](LoopbackPhone& phone) {
    ++faults;
    EXPECT_TRUE(phone.reads_end_of_stream());
  };

  // Sizes run from 64 bytes to 64 + 7 * 700 = 4964. The send's result is ignored, since the server
  // may hang up before it has taken everything.
  for (int i = 0; i < 8; ++i) {  // random bytes after a valid greeting
    LoopbackPhone phone(port);
    ASSERT_TRUE(phone.send_greeting());
    ASSERT_TRUE(phone.read_exact(sonvex_protocol::kHandshakeSize));
    (void)phone.send_bytes(random_bytes(rng, 64 + std::size_t(i) * 700));
    phone.close();
    ++faults;
  }
  {  // a frame cut short, after a valid first frame
    LoopbackPhone phone(port);
    ASSERT_TRUE(phone.handshake(sonvex_protocol::ConnectMessage{77, "android", "tcp"}));
    auto frame = sonvex_core::transport::testing::control_frame_bytes(
        sonvex_core::transport::testing::audio_frame(0, 77, 400));
    // The session is established by now, so the stream ends while the server still waits for the
    // rest of an audio frame.
    frame.resize(frame.size() / 2);
    ASSERT_TRUE(phone.send_bytes(frame));
    phone.close();
    ++faults;
  }
  {  // a header announcing more than the limit
    LoopbackPhone phone(port);
    ASSERT_TRUE(phone.send_greeting());
    ASSERT_TRUE(phone.read_exact(sonvex_protocol::kHandshakeSize));
    // Read high byte first, the size is 0x7FFFFFFF, or 2,147,483,647 bytes. No payload follows, so
    // the server has to give up on the header alone.
    const std::uint8_t huge[] = {'S', 'o', 'n', 'v', 0x7F, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(phone.send_bytes(huge));
    ended(phone);
  }
  {  // a greeting that stops half-way
    LoopbackPhone phone(port);
    ASSERT_TRUE(phone.send_bytes(std::span(sonvex_protocol::kGreeting.data(), 6)));
    phone.close();
    ++faults;
  }
  LoopbackDatagrams datagrams(std::uint16_t(port + 1));
  for (int i = 0; i < 200; ++i) {
    auto bytes = random_bytes(rng, 1 + std::size_t(rng() % 1500));
    // Datagrams of 1 to 1500 bytes; those with an even index and at least 8 bytes start with the
    // tag "SonU", so that both tagged and untagged garbage arrives.
    if (i % 2 == 0 && bytes.size() >= 8) std::copy_n("SonU", 4, bytes.begin());
    ASSERT_TRUE(datagrams.send(bytes));
  }
  // Disconnects are logged some time after the sockets close, hence the polling. Waiting here also
  // means the bad connections are finished before the good phone arrives.
  ASSERT_TRUE(poll_until([&] { return capture.matching("disconnected").size() >= faults; }, 10s));

  // The same server instance must serve this phone; nothing is restarted in between.
  auto phone = run_phone_sim(
      {"--port", std::to_string(port), "--tone", "440", "--duration", "2.5", "--linger", "0.3"},
      15s);
  ASSERT_EQ(phone.exit_code, 0) << phone.output;
  EXPECT_NE(phone.output.find("pc: ping"), std::string::npos) << phone.output;
  EXPECT_NE(phone.output.find("pc: stats"), std::string::npos) << phone.output;
  // A level above zero needs decoded sound, not merely an accepted connection.
  EXPECT_TRUE(sink->wait_for<calls::AudioLevel>(3s, [](const calls::AudioLevel& l) {
    return l.level > 0;
  })) << "the good phone's audio never reached the audio thread";
  // Measured while it streamed (its figures end with its session): a bitrate
  // is known after a second, reported at the statistics tick after that.
  EXPECT_TRUE(sink->wait_for<calls::AudioMetrics>(
      3s, [](const calls::AudioMetrics& m) { return m.metrics.bitrate > 0; }));

  // The service stops while its runtime still exists to run the stop, and the output is shut down
  // last.
  auto stopped = rt.block_on(ServerService::stop(state, options));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, sonvex_core::server::ServiceAnswer("Server stopped"));
  state->shutdown_output();
}

}  // namespace
}  // namespace sonvex_e2e
