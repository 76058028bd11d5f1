/*
 * Runs the TCP server on loopback and plays scripted phones against it. The main fixture starts
 * run_server on the test runtime, and a test then watches what comes out: bytes sent back to the
 * phone, items on the audio channel, calls recorded by the event sink, the shared live state and
 * the captured log. The server works on other threads, so a test waits for a log line, an event or
 * a pong before it checks that something did not happen. Cancelling session_ ends the server. The
 * last two tests call plain functions and need no server.
 */
#include "sonvex-core/transport/tcp.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "sonvex-core/config/server_prefs.hpp"
#include "sonvex-core/plugins/plugin_host.hpp"
#include "sonvex-core/runtime/async_mutex.hpp"
#include "sonvex-core/runtime/race.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"
#include "sonvex-core/transport/detail/tcp_connection.hpp"
#include "sonvex-core/transport/loopback_phone_testing.hpp"
#include "sonvex-log/sink.hpp"
#include "sonvex-protocol/handshake.hpp"

namespace sonvex_core::transport::tcp {
namespace {

using namespace std::chrono_literals;
using runtime::testing::poll_until;
using session::calls::DeviceConnected;
using session::calls::DeviceDisconnected;
using sonvex_protocol::ConnectMessage;
using sonvex_protocol::MessageWrapper;
using testing::LoopbackPhone;

// The defaults describe an Android phone on TCP, so a test names only the session id unless the
// platform or the transport is what it checks.
ConnectMessage connect_message(std::uint64_t session_id, std::string platform = "android",
                               std::string transport = "tcp") {
  return ConnectMessage{session_id, std::move(platform), std::move(transport)};
}

// A listener on 127.0.0.1 with real shared objects; the test holds the audio channel's
// receiving end and reads it like the audio thread would.
class TcpServerTest : public runtime::testing::RuntimeTest {
 protected:
  // The order matters: the channel has to exist before context() passes its sender on, and no
  // phone may connect before the listener has reported that it is bound.
  void SetUp() override {
    auto channel =
        runtime::Channel<session::AudioPipelineInput>::make(session::kAudioChannelCapacity);
    audio_tx_ = std::move(channel.first);
    audio_rx_ = std::move(channel.second);
    port_ = testing::free_port_pair();
    auto ready = runtime::Oneshot<std::expected<void, std::string>>::make();
    server_ = rt_.spawn(run_server(context(), "127.0.0.1", port_, std::move(ready.first)));
    // The fixture gives up its own sender once the server has been started, so whatever
    // next_audio() reads later comes from the server.
    audio_tx_ = {};
    // Two failures are told apart by the two layers: an empty answer means that nothing was
    // reported within 5 s, an answer holding an error means that the bind failed.
    auto answer = ready.second.wait_for(5s);
    ASSERT_TRUE(answer && *answer);
  }
  // The listener runs until its token is cancelled, so waiting without the cancel would use up the
  // whole 5 s and fail. The stop tests have cancelled already when they get here; the second
  // cancel changes nothing for them.
  void TearDown() override {
    session_.cancel();
    EXPECT_TRUE(server_.handle().wait_blocking_for(5s));
  }

  // Reads deadlines_ and admission_times_ at the moment SetUp() runs. A derived fixture therefore
  // has to change them in its constructor, since a later change would not reach the running
  // server.
  ServerContext context() {
    return ServerContext{rt_.executor(), sink_,           audio_tx_, live_,
                         ownership_,     plugins_,        session_,  config::ConnectionMode::Wifi,
                         deadlines_,     admission_times_};
  }

  // Takes the next item in queue order, whether marker or packet. A test that wants a packet has
  // to take the marker of the connection first. An empty result means that nothing was received
  // within the limit.
  std::optional<session::AudioPipelineInput> next_audio(std::chrono::milliseconds limit = 3s) {
    auto got = audio_rx_.receive_for(limit);
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // The item is consumed even when it is not a marker, and the test is then marked as failed here.
  // A timeout only returns nullopt, so callers assert on the result.
  std::optional<session::NewStreamMarker> next_marker() {
    auto got = next_audio();
    if (!got) return std::nullopt;
    auto* marker = std::get_if<session::NewStreamMarker>(&*got);
    EXPECT_TRUE(marker) << "expected a new-stream marker";
    return marker ? std::optional(*marker) : std::nullopt;
  }

  // Polls because the server logs on its own threads, perhaps after the phone has already seen the
  // effect. The capture covers the whole test, so an older line satisfies the wait too; texts that
  // must belong to one phone carry its port.
  bool logged(const std::string& text, std::chrono::milliseconds limit = 3s) {
    return poll_until([&] { return !capture_.matching(text).empty(); }, limit);
  }
  std::string client(const LoopbackPhone& phone) {
    return fmt::format("127.0.0.1:{}", phone.local_port());
  }

  // Members are built in this order and destroyed in reverse, so the configuration directory is in
  // place before the other members and outlives them.
  sonvex_core::testing::ScopedConfigDir config_;
  sonvex_log::ScopedCapture capture_;
  std::shared_ptr<session::RecordingEventSink> sink_ =
      std::make_shared<session::RecordingEventSink>();
  std::shared_ptr<session::LiveAudioState> live_ = std::make_shared<session::LiveAudioState>();
  std::shared_ptr<session::PipelineOwnership> ownership_ =
      std::make_shared<session::PipelineOwnership>();
  std::shared_ptr<plugins::PluginHost> plugins_ =
      plugins::PluginHost::create({}, std::make_shared<plugins::NullFrontendServices>());
  // The one token behind the whole server: cancelling it ends the listener as well as the
  // connections it has accepted.
  runtime::CancellationToken session_;
  ConnectionDeadlines deadlines_;   // the product's unless a fixture shortens them
  AdmissionTimes admission_times_;  // likewise
  session::AudioSender audio_tx_;
  session::AudioReceiver audio_rx_;
  std::uint16_t port_ = 0;
  runtime::Task<std::expected<void, net_bind::BindError>> server_;
};

// Each byte goes out in a write of its own, so the server has to collect the greeting over several
// reads instead of expecting it in one.
TEST_F(TcpServerTest, AnswersAGreetingSentInPieces) {
  LoopbackPhone phone(port_);
  for (auto byte : sonvex_protocol::kGreeting) ASSERT_TRUE(phone.send_bytes(std::span(&byte, 1)));
  auto reply = phone.read_exact(sonvex_protocol::kHandshakeSize);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::equal(reply->begin(), reply->end(), sonvex_protocol::kGreetingReply.begin()));
}

TEST_F(TcpServerTest, RefusesAGreetingInAnotherCaseWithoutReply) {
  LoopbackPhone phone(port_);
  const std::string wrong = "sonvexCheck1";
  ASSERT_TRUE(phone.send_bytes(std::span(reinterpret_cast<const std::uint8_t*>(wrong.data()), 12)));
  // One byte is the least that can be asked for, so a reply of any length would make this read
  // succeed and the test fail.
  EXPECT_FALSE(phone.read_exact(1));
  EXPECT_TRUE(logged(fmt::format("Client {} error: Invalid handshake from client", client(phone))));
  EXPECT_TRUE(logged(fmt::format("Client {} disconnected", client(phone))));
}

// A phone that stalls is given up once the deadline of what it owes has passed, never
// before.
enum class Stall { InGreeting, BeforeFirstFrame, BeforeLaterFrame, InLaterFrame };

// One row of the deadline test: name becomes the suffix of the test's name, and error is the text
// expected after "error: " in the log line.
struct StalledPhone {
  const char* name;
  Stall stall;
  const char* error;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it, a failure would print
// the raw bytes of the struct, pointers included.
void PrintTo(const StalledPhone& c, std::ostream* os) { *os << c.name; }

class TcpDeadline : public TcpServerTest, public ::testing::WithParamInterface<StalledPhone> {
 protected:
  // Set in the constructor because SetUp() hands the deadlines to the server. All three are equal,
  // so only the logged text tells which of them ran out.
  TcpDeadline() { deadlines_ = {.greeting = kLimit, .first_frame = kLimit, .frame = kLimit}; }
  static constexpr auto kLimit = 300ms;
};

TEST_P(TcpDeadline, EndsTheConnectionOnceItHasPassed) {
  // Before the connect: the server may start the greeting's clock as soon as it accepts.
  const auto start = std::chrono::steady_clock::now();
  LoopbackPhone phone(port_);
  const auto& greeting = sonvex_protocol::kGreeting;
  switch (GetParam().stall) {
    case Stall::InGreeting:
      // One byte short: the server has received something, yet the greeting never completes.
      ASSERT_TRUE(phone.send_bytes(std::span(greeting.data(), greeting.size() - 1)));
      break;
    case Stall::BeforeFirstFrame:
      ASSERT_TRUE(phone.send_greeting());
      break;
    case Stall::BeforeLaterFrame:
      // The handshake includes the first frame, so the silence that follows falls under the
      // deadline for later frames.
      ASSERT_TRUE(phone.handshake(connect_message(1)));
      break;
    case Stall::InLaterFrame: {
      ASSERT_TRUE(phone.handshake(connect_message(1)));
      const auto frame = testing::control_frame_bytes(testing::audio_frame(0, 1));
      // Half a frame must not stop the clock; the deadline covers a frame up to its last byte, not
      // just the wait for its first.
      ASSERT_TRUE(phone.send_bytes(std::span(frame.data(), frame.size() / 2)));
      break;
    }
  }
  // The 10 s only leave room for a slow machine. The strict bound is the lower one that follows: a
  // connection ended before 300 ms have passed would be cut off too early.
  ASSERT_TRUE(logged(fmt::format("Client {} error: {}", client(phone), GetParam().error), 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
  EXPECT_TRUE(phone.reads_end_of_stream());
}

// The last two rows expect the same text, because waiting for a later frame and reading the rest
// of it share one deadline.
INSTANTIATE_TEST_SUITE_P(
    All, TcpDeadline,
    ::testing::Values(
        StalledPhone{"IncompleteGreeting", Stall::InGreeting, "handshake read timed out"},
        StalledPhone{"NoFirstFrame", Stall::BeforeFirstFrame, "initial control frame timed out"},
        StalledPhone{"NoLaterFrame", Stall::BeforeLaterFrame, "control frame read timed out"},
        StalledPhone{"HalfALaterFrame", Stall::InLaterFrame, "control frame read timed out"}),
    [](const auto& i) { return std::string(i.param.name); });

class TcpFrameDeadline : public TcpServerTest {
 protected:
  // Only the deadline for later frames is shortened; greeting and first frame keep the values that
  // ConnectionDeadlines starts with.
  TcpFrameDeadline() { deadlines_.frame = kLimit; }
  static constexpr auto kLimit = 1s;
};

// Each frame has the deadline to itself: a phone that keeps sending stays connected
// however long it streams.
TEST_F(TcpFrameDeadline, CountsForEachFrameOnItsOwn) {
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(connect_message(1)));
  // Three times the limit, so 3 s: a deadline counted once for the whole connection would strike
  // after 1 s, well inside the loop.
  const auto until = std::chrono::steady_clock::now() + 3 * kLimit;
  for (std::int64_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
    MessageWrapper ping;
    ping.ping.emplace().timestamp = i;
    ASSERT_TRUE(phone.send_frame(ping));
    // Waiting for the pong with this round's number paces the loop and keeps a pong from an
    // earlier round from counting.
    ASSERT_TRUE(
        phone.wait_for([&](const MessageWrapper& m) { return m.pong && m.pong->timestamp == i; }));
  }
  // The words "timed out" occur in the texts of all three deadlines, so this rules out each of
  // them.
  EXPECT_TRUE(capture_.matching("timed out").empty());
}

TEST_F(TcpServerTest, AnswersAPingWithTheSameTimestampAndPingsTheOtherWay) {
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(connect_message(7)));
  MessageWrapper ping;
  ping.ping.emplace().timestamp = 1234;
  ASSERT_TRUE(phone.send_frame(ping));
  auto pong = phone.wait_for([](const MessageWrapper& m) { return m.pong.has_value(); });
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->pong->timestamp, 1234);
  EXPECT_TRUE(phone.wait_for([](const MessageWrapper& m) { return m.ping.has_value(); }));
  auto stats = phone.wait_for([](const MessageWrapper& m) { return m.stats.has_value(); });
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->stats->latency_ms, 30);
}

// The generation is what ties audio to a take-over: the marker announces it, and the packets
// queued afterwards carry the same number.
TEST_F(TcpServerTest, ASecondPhoneTakesOverTheFirstOnesPipeline) {
  LoopbackPhone first(port_);
  ASSERT_TRUE(first.handshake(connect_message(11)));
  auto first_marker = next_marker();
  ASSERT_TRUE(first_marker);
  EXPECT_EQ(first_marker->admission, session::Admission::Active);
  EXPECT_EQ(first_marker->session_id, 11u);

  LoopbackPhone second(port_);
  ASSERT_TRUE(second.handshake(connect_message(22, "ios")));
  auto second_marker = next_marker();
  ASSERT_TRUE(second_marker);
  EXPECT_EQ(second_marker->session_id, 22u);
  // Exactly one step up: a take-over starts one new generation, not one for the end of the old
  // phone and another for the start of the new.
  EXPECT_EQ(second_marker->generation, first_marker->generation + 1);
  EXPECT_TRUE(first.reads_end_of_stream());

  ASSERT_TRUE(second.send_frame(testing::audio_frame(0, 22)));
  auto packet = next_audio();
  ASSERT_TRUE(packet);
  auto* admitted = std::get_if<session::AudioPacketInput>(&*packet);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->generation, second_marker->generation);

  // The first phone's end has to be logged before the events are counted; otherwise the zero
  // disconnects expected at the end might only mean that it was too early to look.
  ASSERT_TRUE(logged(fmt::format("Client {} disconnected", client(first))));
  ASSERT_TRUE(sink_->wait_for_count<DeviceConnected>(2, 10s));
  const auto connected = sink_->calls_of<DeviceConnected>();
  EXPECT_EQ(connected[0].info.name, "Sonvex Android");
  EXPECT_EQ(connected[1].info.name, "Sonvex iOS");
  EXPECT_EQ(connected[1].info.ip, "127.0.0.1");
  // A take-over reports the second phone as connected but does not report the first as
  // disconnected.
  EXPECT_EQ(sink_->count<DeviceDisconnected>(), 0u);
}

// Loopback addresses of their own, so that the limit per source stays out of the way.
std::string source(std::size_t i) { return fmt::format("127.0.1.{}", i + 1); }

// Places that a newcomer may take at once: the tests of which place goes need not wait
// for the places to grow old.
class TcpAdmission : public TcpServerTest {
 protected:
  TcpAdmission() { admission_times_.protect_for = 0ms; }
};

TEST_F(TcpAdmission, AdmitsSixtyFourConnectionsAndANewSourceTakesTheOldestSilentOne) {
  std::vector<LoopbackPhone> phones;
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    phones.emplace_back(port_, "127.0.0.1", source(i / kMaxClientsPerSource).c_str());
  }
  // All 64 must have been admitted before the newcomer connects, or it would simply find a free
  // place.
  ASSERT_TRUE(poll_until([&] { return capture_.matching("New client connected").size() == 64; }));

  // Eight sources of eight silent connections: a ninth source takes the oldest place.
  LoopbackPhone newcomer(port_, "127.0.0.1", source(100).c_str());
  EXPECT_TRUE(logged(fmt::format("New client connected: {}", newcomer.local_text())));
  // The phones connected in the order of the vector, so its front holds the oldest place.
  EXPECT_TRUE(phones.front().reads_end_of_stream());
  // A source at its own limit takes nothing.
  LoopbackPhone ninth(port_, "127.0.0.1", source(1).c_str());
  // This one comes from source(1), not source(0): source(0) has just lost a place to the newcomer
  // and has room again, while source(1) still holds all eight of its own.
  EXPECT_TRUE(ninth.reads_end_of_stream());
  EXPECT_TRUE(logged(
      fmt::format("TCP client limit for one address reached; rejecting {}", ninth.local_text())));
  // The newcomer is served as ever.
  ASSERT_TRUE(newcomer.handshake(connect_message(3)));
  EXPECT_TRUE(next_marker());
}

// Over USB every connection comes from 127.0.0.1: the phone that streams is the oldest
// place of a full source, and still no newcomer takes it.
TEST_F(TcpAdmission, AStreamingPhoneKeepsItsPlaceWhenANewcomerTakesOne) {
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(connect_message(3)));
  ASSERT_TRUE(next_marker());
  std::vector<LoopbackPhone> silent;
  for (std::size_t i = 1; i < kMaxClients; ++i) {
    const auto from =
        i < kMaxClientsPerSource ? std::string("127.0.0.1") : source(i / kMaxClientsPerSource);
    silent.emplace_back(port_, "127.0.0.1", from.c_str());
  }
  ASSERT_TRUE(poll_until([&] { return capture_.matching("New client connected").size() == 64; }));

  LoopbackPhone newcomer(port_, "127.0.0.1", source(100).c_str());
  EXPECT_TRUE(logged(fmt::format("New client connected: {}", newcomer.local_text())));
  // The oldest silent connection, second only to the streaming phone in age. It is the one that
  // goes, which shows that the older place was passed over.
  EXPECT_TRUE(silent.front().reads_end_of_stream());
  // An open socket alone would prove little, so the phone sends audio once more and the packet has
  // to reach the channel.
  ASSERT_TRUE(phone.send_frame(testing::audio_frame(1, 3)));
  auto packet = next_audio();
  ASSERT_TRUE(packet);
  EXPECT_TRUE(std::holds_alternative<session::AudioPacketInput>(*packet));
  EXPECT_EQ(sink_->count<DeviceDisconnected>(), 0u);
}

TEST_F(TcpServerTest, OneSourceTakesEightPlacesAndItsRefusalsAreLoggedOnceASecond) {
  std::vector<LoopbackPhone> held;
  for (std::size_t i = 0; i < kMaxClientsPerSource; ++i)
    held.emplace_back(port_, "127.0.0.1", "127.0.0.2");
  // The source has to be full before the first refusal is timed.
  ASSERT_TRUE(poll_until([&] { return capture_.matching("New client connected").size() == 8; }));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    LoopbackPhone refused(port_, "127.0.0.1", "127.0.0.2");
    // Waiting for the end of each connection makes the refusals happen one after the other, so all
    // 40 lie within the measured time.
    ASSERT_TRUE(refused.reads_end_of_stream());
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(logged("TCP client limit for one address reached; rejecting 127.0.0.2:"));
  // One line at once and at most one more for each second that passed: if the 40 refusals take 0.5
  // s, the bound is 1.5 and a single line is allowed; with 2.5 s it is 3.5, so three.
  EXPECT_LE(double(capture_.matching("reached; rejecting").size()), 1 + seconds.count());

  // Another address is served as ever.
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(connect_message(3)));
  EXPECT_TRUE(next_marker());
}

// The bytes are sent raw in place of the first frame, so a row can hold what the frame writer
// would not produce.
struct FrameFault {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* error;
};

void PrintTo(const FrameFault& c, std::ostream* os) { *os << c.name; }

// Builds the eight bytes in front of a payload: four of magic, then the length with its highest
// byte first. 1'048'577 is 0x00100001 and becomes 00 10 00 01. The magic must have at least four
// characters.
std::vector<std::uint8_t> header(const char* magic, std::uint32_t length) {
  return {std::uint8_t(magic[0]),    std::uint8_t(magic[1]),     std::uint8_t(magic[2]),
          std::uint8_t(magic[3]),    std::uint8_t(length >> 24), std::uint8_t(length >> 16),
          std::uint8_t(length >> 8), std::uint8_t(length)};
}

// The first three rows carry no payload, so the reader has to refuse them from the header alone
// instead of waiting for more. 1'048'577 is one byte over 1 MiB, and 0x80000000 is the smallest
// value with the sign bit set. The last row has a valid header whose length of 2 matches its
// payload, so it gets past the framing and fails in the decoder.
const FrameFault kFrameFaults[] = {
    {"OverOneMebibyte", header("Sonv", 1'048'577), "payload length exceeds limit"},
    {"NegativeLength", header("Sonv", 0x8000'0000u), "negative payload length"},
    {"WrongMagic", header("SONV", 0), "invalid packet magic"},
    {"Undecodable",
     {'S', 'o', 'n', 'v', 0, 0, 0, 2, 0x45, 0x00},
     "MessageWrapper.stats: wire type 5"},
};

class TcpFrameFaults : public TcpServerTest, public ::testing::WithParamInterface<FrameFault> {};

TEST_P(TcpFrameFaults, EndTheConnectionWithTheReadersError) {
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.send_greeting());
  // Reading the reply first makes sure that the greeting is over, so the bytes that follow are
  // taken as a frame.
  ASSERT_TRUE(phone.read_exact(sonvex_protocol::kHandshakeSize));
  ASSERT_TRUE(phone.send_bytes(GetParam().bytes));
  EXPECT_TRUE(phone.reads_end_of_stream());
  EXPECT_TRUE(logged(fmt::format("Client {} error: {}", client(phone), GetParam().error)));
}

INSTANTIATE_TEST_SUITE_P(All, TcpFrameFaults, ::testing::ValuesIn(kFrameFaults),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(TcpServerTest, QueuesOnlyTheOwnStreamAndAppliesTheMute) {
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(connect_message(5)));
  auto marker = next_marker();
  ASSERT_TRUE(marker);

  auto foreign = testing::audio_frame(1, 6);  // another session: dropped with the frame's mute
  foreign.mute.emplace().is_muted = true;
  ASSERT_TRUE(phone.send_frame(foreign));
  auto own = testing::audio_frame(2, 5);
  own.mute.emplace().is_muted = true;
  ASSERT_TRUE(phone.send_frame(own));

  // The foreign frame was sent first and TCP keeps the order, so had it been queued, it would come
  // out here with sequence number 1.
  auto packet = next_audio();
  ASSERT_TRUE(packet);
  auto* admitted = std::get_if<session::AudioPacketInput>(&*packet);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->packet.sequence_number, 2);
  EXPECT_EQ(admitted->generation, marker->generation);
  ASSERT_TRUE(sink_->wait_for<session::calls::MuteStateChanged>(3s));
  EXPECT_EQ(sink_->count<session::calls::MuteStateChanged>(), 1u);
  EXPECT_TRUE(live_->is_muted());
  EXPECT_GT(live_->last_audio_packet_ms.load(), 0u);
  // The worker that read the phone's frames raised its nice value (or said why not).
  EXPECT_FALSE(capture_.matching("[Thread] sonvex-worker: ").empty());
}

// With no connect message there is no session id to claim by, so the slot is only reserved and the
// audio itself has to settle who gets it. Packet 5 is refused and packet 3 claims; the test does
// not pin the exact limit between them.
TEST_F(TcpServerTest, AFirstFrameWithoutConnectReservesForTheFirstClaimingPacket) {
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(std::nullopt));
  auto marker = next_marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->admission, session::Admission::Reserved);
  ASSERT_TRUE(phone.send_frame(testing::audio_frame(5, 9)));  // too late in its stream to claim
  ASSERT_TRUE(phone.send_frame(testing::audio_frame(3, 9)));
  auto packet = next_audio();
  ASSERT_TRUE(packet);
  EXPECT_EQ(std::get<session::AudioPacketInput>(*packet).packet.sequence_number, 3);
  ASSERT_TRUE(sink_->wait_for<DeviceConnected>(3s));
  // Without a connect message the platform is unknown, so the device gets the general name instead
  // of the Android or iOS one.
  EXPECT_EQ(sink_->calls_of<DeviceConnected>()[0].info.name, "Sonvex Mobile");
}

// The end of a connection frees the pipeline only while it still holds the slot, so a
// phone leaving just as the next one takes over can never free the newer one's.
TEST_F(TcpServerTest, APhoneLeavingDuringATakeOverNeverFreesTheNewerPipeline) {
  // The outcome depends on timing, so the race is run 20 times to meet different orders of leaving
  // and taking over.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Ids differ in every round, so a marker left from an earlier one cannot pass for this one's.
    const std::uint64_t a_session = 1000 + round, b_session = 2000 + round;
    LoopbackPhone a(port_);
    ASSERT_TRUE(a.handshake(connect_message(a_session)));
    ASSERT_TRUE(next_marker());
    LoopbackPhone b(port_);
    // The greeting is done ahead of time, which leaves only the claiming frame to race against the
    // other phone's close.
    ASSERT_TRUE(b.send_greeting());
    ASSERT_TRUE(b.read_exact(sonvex_protocol::kHandshakeSize));
    MessageWrapper first;
    first.connect = connect_message(b_session);
    // Read before the thread starts, because the port can no longer be asked for once the socket
    // is closed.
    const auto a_port = a.local_port();
    // The close runs beside the send that follows, so the server may see the old phone's end
    // before, during or after the new phone's claim.
    std::thread leave([&] { a.close(); });
    ASSERT_TRUE(b.send_frame(first));
    leave.join();
    auto b_marker = next_marker();
    ASSERT_TRUE(b_marker);
    EXPECT_EQ(b_marker->session_id, b_session);
    // Only now has the old connection ended on the server's side. Sending audio earlier could pass
    // even if a late clean-up freed the newer phone's slot afterwards.
    ASSERT_TRUE(logged(fmt::format("Client 127.0.0.1:{} disconnected", a_port)));

    ASSERT_TRUE(b.send_frame(testing::audio_frame(0, b_session)));
    auto packet = next_audio();
    ASSERT_TRUE(packet) << "the newer phone's audio was refused";
    EXPECT_EQ(std::get<session::AudioPacketInput>(*packet).generation, b_marker->generation);
    EXPECT_FALSE(ownership_->reservation()->is_free());
    const auto b_port = b.local_port();
    b.close();
    // The next round waits for this end, so that its first phone does not overlap with this one.
    ASSERT_TRUE(logged(fmt::format("Client 127.0.0.1:{} disconnected", b_port)));
  }
}

TEST_F(TcpServerTest, DisconnectingTheActivePhoneFreesTheReservation) {
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(connect_message(3)));
  ASSERT_TRUE(next_marker());
  ownership_->disconnect();
  // Checked without polling: the slot has to be free as soon as disconnect() returns, not only
  // once the connection has wound down.
  EXPECT_TRUE(ownership_->reservation()->is_free());
  EXPECT_TRUE(phone.reads_end_of_stream());
  ASSERT_TRUE(logged(fmt::format("Client {} disconnected", client(phone))));
  EXPECT_EQ(sink_->count<DeviceDisconnected>(), 0u);  // the server's stop reports instead

  ownership_->disconnect();  // nobody active: still frees
  EXPECT_TRUE(ownership_->reservation()->is_free());
}

TEST_F(TcpServerTest, AStopDisconnectsThePhoneAndEndsTheListener) {
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(connect_message(4)));
  ASSERT_TRUE(next_marker());
  session_.cancel();
  EXPECT_TRUE(phone.reads_end_of_stream());
  ASSERT_TRUE(server_.handle().wait_blocking_for(3s));
  EXPECT_TRUE(logged("TCP Server cancelled"));
  // Neither this check nor the next one polls: once the server's task is done, the connection must
  // have given up the slot and the active client.
  EXPECT_TRUE(ownership_->reservation()->is_free());
  EXPECT_FALSE(ownership_->active_client()->with_lock([](auto& c) { return c.has_value(); }));
}

TEST_F(TcpServerTest, AStopDuringTheGreetingEndsTheConnectionQuietly) {
  LoopbackPhone phone(port_);
  // Without this wait the stop could arrive before the connection has been accepted, and the
  // greeting would never be under way.
  ASSERT_TRUE(logged(fmt::format("New client connected: {}", client(phone))));
  session_.cancel();
  EXPECT_TRUE(phone.reads_end_of_stream());
  ASSERT_TRUE(logged(fmt::format("Client {} disconnected", client(phone))));
  // The line about the disconnect is awaited first, so an error logged ahead of it would be in the
  // capture by now.
  EXPECT_TRUE(capture_.matching(fmt::format("Client {} error", client(phone))).empty());
}

TEST_F(TcpServerTest, SmoothsTheRoundTripTimeAndIgnoresAPongFromTheFuture) {
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(connect_message(8)));
  ASSERT_TRUE(next_marker());
  // Stamps the pong age_ms before now, so the server measures about that age as the round trip. A
  // negative age gives a stamp in the future.
  auto pong_aged = [&](std::int64_t age_ms) {
    MessageWrapper pong;
    pong.pong.emplace().timestamp = std::int64_t(session::unix_now_ms()) - age_ms;
    return phone.send_frame(pong);
  };
  // Ages of seconds, so the few milliseconds a frame takes to arrive hardly count.
  ASSERT_TRUE(pong_aged(4000));
  // Zero stands for "not measured yet". The first value has to be taken as it is; averaging it
  // with that zero would give about 2000 instead of 4000.
  ASSERT_TRUE(poll_until([&] { return live_->rtt_ms.load() != 0; }));
  const auto first = live_->rtt_ms.load();
  EXPECT_NEAR(double(first), 4000, 100);
  ASSERT_TRUE(pong_aged(6000));
  ASSERT_TRUE(poll_until([&] { return live_->rtt_ms.load() != first; }));
  // (4000 + 6000) / 2 = 5000. The tolerance of 100 allows for the time the frames spend on their
  // way.
  EXPECT_NEAR(double(live_->rtt_ms.load()), 5000, 100);  // half the old, half the new
  const auto before = live_->rtt_ms.load();
  ASSERT_TRUE(pong_aged(-5000));  // stamped in the future
  MessageWrapper ping;
  ping.ping.emplace().timestamp = 1;  // a pong back means the frame before was handled
  ASSERT_TRUE(phone.send_frame(ping));
  ASSERT_TRUE(phone.wait_for([](const MessageWrapper& m) { return m.pong.has_value(); }));
  EXPECT_EQ(live_->rtt_ms.load(), before);
}

TEST_F(TcpServerTest, ThePhonesFiguresEndWithItsSession) {
  {
    // The phone lives only in this block; its destruction at the end of the block is what ends the
    // connection.
    LoopbackPhone phone(port_);
    ASSERT_TRUE(phone.handshake(connect_message(12)));
    ASSERT_TRUE(next_marker());
    ASSERT_TRUE(phone.send_frame(testing::audio_frame(1, 12, 40)));
    ASSERT_TRUE(next_audio());
    // Polled, because the packet and the figures reach the test by separate ways and need not be
    // visible at the same moment.
    ASSERT_TRUE(poll_until([&] { return live_->sample_rate_hz.load() == 48000; }));
    live_->bitrate_bps.store(96'000);  // as a window of a second would have measured
  }
  // The figures below are read without polling, so they must have been reset by the time the
  // disconnect is reported.
  ASSERT_TRUE(sink_->wait_for<DeviceDisconnected>(3s));
  EXPECT_EQ(live_->bitrate_bps.load(), 0u);
  EXPECT_EQ(live_->sample_rate_hz.load(), 0u);
  EXPECT_EQ(live_->channel_count.load(), 0u);
  EXPECT_EQ(live_->rtt_ms.load(), 0);
  EXPECT_EQ(live_->connection_time_ms.load(), 0u);
}

TEST_F(TcpServerTest, APhonesMuteNeedsMuteSync) {
  config::ServerPrefs prefs;
  prefs.mute_sync = false;
  // Saved before the phone connects, so the setting is in force from its first mute frame.
  ASSERT_TRUE(config::save_server_prefs(prefs));
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(connect_message(9)));
  MessageWrapper mute;
  mute.mute.emplace().is_muted = true;
  ASSERT_TRUE(phone.send_frame(mute));
  MessageWrapper ping;
  ping.ping.emplace().timestamp = 2;  // its pong shows that the mute frame has been handled
  ASSERT_TRUE(phone.send_frame(ping));
  ASSERT_TRUE(phone.wait_for([](const MessageWrapper& m) { return m.pong.has_value(); }));
  EXPECT_FALSE(live_->is_muted());
  EXPECT_EQ(sink_->count<session::calls::MuteStateChanged>(), 0u);

  prefs.mute_sync = true;  // takes effect with the next message, without a restart
  ASSERT_TRUE(config::save_server_prefs(prefs));
  ASSERT_TRUE(phone.send_frame(mute));
  ASSERT_TRUE(sink_->wait_for<session::calls::MuteStateChanged>(3s));
  EXPECT_TRUE(live_->is_muted());
}

// A mute the phone set ends with its connection, so the next phone is heard; a mute
// the user set on the PC stays.
TEST_F(TcpServerTest, APhonesMuteEndsWithItsConnectionTheUsersStays) {
  // Both cases run against the same server, one after the other, each with a session id of its
  // own.
  for (const bool user_muted : {false, true}) {
    SCOPED_TRACE(user_muted);
    // Events of the round before would otherwise satisfy the waits of this one and spoil the
    // count.
    sink_->clear();
    live_->set_muted(user_muted);
    LoopbackPhone phone(port_);
    ASSERT_TRUE(phone.handshake(connect_message(user_muted ? 12 : 11)));
    MessageWrapper mute;
    mute.mute.emplace().is_muted = true;
    ASSERT_TRUE(phone.send_frame(mute));
    ASSERT_TRUE(sink_->wait_for<session::calls::MuteStateChanged>(3s));
    EXPECT_TRUE(live_->is_muted());
    phone.close();
    if (user_muted) {
      ASSERT_TRUE(sink_->wait_for<DeviceDisconnected>(3s));
      EXPECT_TRUE(live_->is_muted());
      // The one call is the phone's own mute; leaving must not add another that reports an unmute.
      EXPECT_EQ(sink_->count<session::calls::MuteStateChanged>(), 1u);
    } else {
      // The condition is needed because the call from the phone's mute, with muted set, is already
      // recorded and would end a plain wait at once.
      ASSERT_TRUE(sink_->wait_for<session::calls::MuteStateChanged>(
          3s, [](const auto& call) { return !call.muted; }));
      EXPECT_FALSE(live_->is_muted());
    }
  }
}

TEST_F(TcpServerTest, MuteFramesReadServerJsonOnlyWhenItChanged) {
  // A malformed file is logged each time it is read.
  std::filesystem::create_directories(config::config_dir());
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the phone connects.
  std::ofstream(config::config_file(config::kServerPrefsFile)) << "{";
  LoopbackPhone phone(port_);
  ASSERT_TRUE(phone.handshake(connect_message(9)));
  MessageWrapper mute;
  mute.mute.emplace().is_muted = true;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(phone.send_frame(mute));
  MessageWrapper ping;
  ping.ping.emplace().timestamp = 2;  // its pong shows that the mute frames have been handled
  ASSERT_TRUE(phone.send_frame(ping));
  ASSERT_TRUE(phone.wait_for([](const MessageWrapper& m) { return m.pong.has_value(); }));
  // Twenty mute frames and one complaint: the file was read once, and the result was kept even
  // though it could not be parsed.
  EXPECT_EQ(capture_.matching("ignoring malformed").size(), 1u);
  EXPECT_TRUE(live_->is_muted());  // the defaults: muteSync on
}

// The result is now minus stamp, or nothing if that is negative or does not fit into 64 signed
// bits. For the stamp kMin + 1001 it is 1000 - kMin - 1001 = -1 - kMin, which is exactly kMax; one
// lower, at kMin + 1000, it would be kMax + 1 and is refused.
TEST(TcpConnect, MeasuresTheRoundTripWithoutOverflow) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::uint64_t now;
    std::int64_t stamp;
    std::optional<std::int64_t> want;
  };
  const Row rows[] = {
      {1000, 960, 40},
      {1000, 1000, 0},
      {1000, 1001, std::nullopt},  // from the future
      {1000, kMax, std::nullopt},
      {1000, -5, 1005},
      {1000, kMin, std::nullopt},  // would overflow
      {1000, kMin + 1001, kMax},   // just fits
      {1000, kMin + 1000, std::nullopt},
      {std::uint64_t(kMax), -1, std::nullopt},
      {std::uint64_t(kMax) + 1, 0, std::nullopt},  // a clock beyond the signed range
  };
  for (const auto& row : rows) {
    EXPECT_EQ(round_trip_ms(row.now, row.stamp), row.want) << row.now << " - " << row.stamp;
  }
}

// The two fields are compared differently: "Android" with a capital is not recognised as a
// platform, while "TcP" counts as TCP in any mix of case. A missing connect message gives the
// unknown platform and is not TCP.
TEST(TcpConnect, ReadsPlatformAndTransportExactly) {
  EXPECT_EQ(platform_from_connect(connect_message(0, "android")), session::ClientPlatform::Android);
  EXPECT_EQ(platform_from_connect(connect_message(0, "Android")), session::ClientPlatform::Unknown);
  EXPECT_EQ(platform_from_connect(connect_message(0, "ios")), session::ClientPlatform::Ios);
  EXPECT_EQ(platform_from_connect(std::nullopt), session::ClientPlatform::Unknown);
  EXPECT_TRUE(is_tcp_transport(connect_message(0, "", "TcP")));
  EXPECT_FALSE(is_tcp_transport(connect_message(0, "", "udp")));
  EXPECT_FALSE(is_tcp_transport(std::nullopt));
}

}  // namespace
}  // namespace sonvex_core::transport::tcp
