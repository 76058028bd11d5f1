#include "sonvex-core/voice/audio_pipeline.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-audio/dsp/alloc_count_testing.hpp"
#include "sonvex-audio/engine/device_fake.hpp"
#include "sonvex-core/runtime/runtime_testing.hpp"
#include "sonvex-core/session/event_sink_fake.hpp"
#include "sonvex-core/voice/audio_testing.hpp"
#include "sonvex-core/voice/blocking_calls_testing.hpp"
#include "sonvex-core/voice/detail/audio_pipeline.hpp"
#include "sonvex-log/log.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::voice {
namespace {

using namespace std::chrono_literals;
using session::Admission;
using sonvex_audio::engine::DeviceConfig;
using sonvex_audio::engine::FakeBackend;
using sonvex_audio::engine::SampleFormat;
using sonvex_protocol::AudioPacketMessageOrdered;

constexpr std::uint64_t kSession = 7;

// Everything the audio thread is handed, over a scripted sound system whose virtual
// microphone is mono 48 kHz float, so what the thread plays arrives unchanged.
class PipelineRig : public ::testing::Test {
 protected:
  PipelineRig() {
    fake_->set_devices(
        {{"mic", "Sonvex Virtual Microphone", DeviceConfig{48000, 1, SampleFormat::F32}},
         {"speakers", "Speakers", DeviceConfig{48000, 2, SampleFormat::F32}}});
    fake_->set_default("speakers");
    voice::OutputOptions options;
    options.backend = fake_;
    output_ = voice::OutputHandle::create(live_->muted, std::move(options));
  }
  ~PipelineRig() override { output_->stop(); }

  AudioThreadContext context(session::AudioReceiver receiver = {}) {
    AudioThreadContext c;
    c.buffer_ms = 1200;
    c.receiver = std::move(receiver);
    c.output_handle = output_;
    c.dsp_settings = settings_;
    c.events = events_;
    c.reservation = reservation_;
    c.monitoring_flag = monitoring_;
    c.spectrum_flag = spectrum_;
    c.level_flag = level_;
    c.live = live_;
    c.loopback_backend = fake_;
    return c;
  }

  // Everything queued for the virtual microphone so far (the fake device plays only
  // when pumped, so it all waits in the output ring).
  std::vector<float> played() {
    EXPECT_TRUE(output_->open(std::nullopt, 1200));  // answered after every earlier block
    auto stream = fake_->last_stream_on("mic");
    if (!stream) return {};
    return stream->pump(static_cast<std::size_t>(std::llround(output_->queued_ms() * 48.0)));
  }

  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>();
  std::shared_ptr<session::LiveAudioState> live_ = std::make_shared<session::LiveAudioState>();
  std::shared_ptr<voice::OutputHandle> output_;
  // What a delivery task would have passed on to the front end by now.
  session::RecordingEventSink& delivered() {
    events_->deliver(*sink_);
    return *sink_;
  }

  std::shared_ptr<AudioEvents> events_ = std::make_shared<AudioEvents>();
  std::shared_ptr<session::RecordingEventSink> sink_ =
      std::make_shared<session::RecordingEventSink>();
  std::shared_ptr<sonvex_audio::dsp::SharedDspSettings> settings_ =
      std::make_shared<sonvex_audio::dsp::SharedDspSettings>();
  std::shared_ptr<session::AudioReservation> reservation_ =
      std::make_shared<session::AudioReservation>();
  std::shared_ptr<std::atomic<bool>> monitoring_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> spectrum_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> level_ = std::make_shared<std::atomic<bool>>(true);
};

session::NewStreamMarker marker(std::uint64_t generation = 1) {
  return session::NewStreamMarker{session::Admission::Active, kSession, generation};
}

// 20 ms packets of a tone, numbered from `first`.
std::vector<AudioPacketMessageOrdered> opus_tone(std::int32_t rate, std::size_t packets,
                                                 float amplitude = 0.5f, std::int32_t first = 0) {
  testing::OpusEncoderForTest encoder(static_cast<std::uint32_t>(rate), 1);
  auto signal = testing::tone(1000.0, static_cast<std::uint32_t>(rate),
                              encoder.frames_per_packet() * packets, 1, amplitude);
  std::vector<AudioPacketMessageOrdered> out;
  std::int32_t seq = first;
  for (auto& payload : encoder.encode(signal)) {
    out.push_back(testing::packet(seq++, std::move(payload), rate, 1, kCodecOpus, 0, kSession));
  }
  return out;
}

std::vector<AudioPacketMessageOrdered> pcm_tone(std::int32_t rate, std::int32_t channels,
                                                std::int32_t format, std::size_t packets,
                                                float amplitude = 0.5f) {
  const std::size_t frames = static_cast<std::size_t>(rate) / 50;
  std::vector<AudioPacketMessageOrdered> out;
  for (std::size_t i = 0; i < packets; ++i) {
    auto signal = testing::tone(1000.0, static_cast<std::uint32_t>(rate), frames,
                                static_cast<std::size_t>(channels), amplitude, i * frames);
    sonvex_protocol::Bytes payload;
    if (format == kPcmF32) {
      payload.resize(signal.size() * 4);
      std::memcpy(payload.data(), signal.data(), payload.size());
    } else {
      payload = testing::pcm16(signal);
    }
    out.push_back(testing::packet(static_cast<std::int32_t>(i), std::move(payload), rate, channels,
                                  0, format, kSession));
  }
  return out;
}

struct ToneCase {
  const char* name;
  std::vector<AudioPacketMessageOrdered> (*make)();
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

const ToneCase kToneCases[] = {
    {"Opus48kMono", [] { return opus_tone(48000, 25); }},
    {"Opus16kResampled", [] { return opus_tone(16000, 25); }},
    {"Pcm16At44k1StereoResampled", [] { return pcm_tone(44100, 2, kPcmS16, 25); }},
    {"Float48kMono", [] { return pcm_tone(48000, 1, kPcmF32, 25); }},
};

class ToneThroughThread : public PipelineRig, public ::testing::WithParamInterface<ToneCase> {};

// 500 ms of a 1 kHz tone, sent through the channel into the running thread, is played
// into the virtual microphone as 500 ms of that tone, less what the converter (under
// 480 frames at the source rate) and the chain's 10 ms framing still hold. The drift
// step may lengthen three of every four of the 25 blocks by a frame while the queue
// reads as short: the output thread publishes its fill only as it catches up.
TEST_P(ToneThroughThread, ArrivesAtTheOutputAsTheSameTone) {
  auto [tx, rx] =
      runtime::Channel<session::AudioPipelineInput>::make(session::kAudioChannelCapacity);
  auto audio = spawn_audio_thread(context(std::move(rx)));
  ASSERT_TRUE(audio);
  auto ready = audio->ready.wait_for(5s);
  ASSERT_TRUE(ready && *ready);

  ASSERT_TRUE(tx.try_send(marker()).ok());
  for (auto& p : GetParam().make())
    ASSERT_TRUE(tx.try_send(session::AudioPacketInput{std::move(p), 1}).ok());
  tx = {};  // the last sender: the thread ends once it has drained the channel
  ASSERT_TRUE(audio->thread.join_for(5s));

  auto out = played();
  EXPECT_GT(out.size(), 24000u - 1440u - 480u);
  EXPECT_LE(out.size(), 24000u + 25u - 25u / 4u);
  std::span<const float> steady(out.begin() + 4800, out.end());
  EXPECT_NEAR(testing::rms(steady), 0.354, 0.05);
  EXPECT_GT(testing::tone_power(steady, 1000.0, 48000), 0.04);
  EXPECT_LT(testing::tone_power(steady, 440.0, 48000), 0.001);
}

INSTANTIATE_TEST_SUITE_P(All, ToneThroughThread, ::testing::ValuesIn(kToneCases),
                         [](const auto& info) { return std::string(info.param.name); });

using AudioThreadTest = PipelineRig;

TEST_F(AudioThreadTest, DropsPacketsOutsideTheCurrentStream) {
  detail::AudioPipeline pipeline(context());
  auto before_marker = opus_tone(48000, 10);
  for (auto& p : before_marker) pipeline.handle(session::AudioPacketInput{p, 1});
  EXPECT_EQ(pipeline.block_count(), 0u);

  pipeline.handle(marker(2));
  for (auto& p : before_marker)
    pipeline.handle(session::AudioPacketInput{p, 1});  // an older stream's
  EXPECT_EQ(pipeline.block_count(), 0u);
  for (auto& p : before_marker) pipeline.handle(session::AudioPacketInput{p, 2});
  EXPECT_EQ(pipeline.block_count(), 10u);
}

// The jitter buffer holds the first 100 ms; then the five blocks come out together.
TEST_F(AudioThreadTest, ProcessesNothingUntilTheStartUpHoldHasPassed) {
  ASSERT_TRUE(output_->open(std::nullopt, 1200));  // as the thread does before it serves
  detail::AudioPipeline pipeline(context());
  pipeline.handle(marker());
  auto packets = opus_tone(48000, 5);
  for (int i = 0; i < 4; ++i) pipeline.handle(session::AudioPacketInput{packets[i], 1});
  EXPECT_EQ(pipeline.block_count(), 0u);
  pipeline.handle(session::AudioPacketInput{packets[4], 1});
  EXPECT_EQ(pipeline.block_count(), 5u);
  // The chain's drift step may add a frame to three of every four blocks (the output
  // queue starts empty).
  EXPECT_NEAR(static_cast<double>(played().size()), 5 * 960, 4);
}

// A stream of Opus at 44.1 kHz cannot be decoded: one warning for the whole stream,
// one more after the next marker.
TEST_F(AudioThreadTest, LogsOneDecodeProblemPerStream) {
  sonvex_log::ScopedCapture capture;
  detail::AudioPipeline pipeline(context());
  for (int stream = 1; stream <= 2; ++stream) {
    pipeline.handle(marker(static_cast<std::uint64_t>(stream)));
    for (auto p : opus_tone(48000, 8)) {
      p.audio_packet->sample_rate = 44100;
      pipeline.handle(session::AudioPacketInput{std::move(p), static_cast<std::uint64_t>(stream)});
    }
  }
  ASSERT_TRUE(pipeline.side().wait_caught_up(5s));  // the side worker writes the lines
  auto lines = capture.matching("(further errors this session are not logged)");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message,
            "[Audio] Failed to create Opus decoder for 44100Hz/1ch (further errors this session "
            "are not logged)");
  EXPECT_EQ(lines[0].level, sonvex_log::Level::Warn);
  EXPECT_EQ(lines[0].target, "sonvex_core::server::audio_pipeline");
  EXPECT_EQ(pipeline.block_count(), 0u);
}

// A converter that cannot be made is reported once; its blocks go on at their own rate.
TEST_F(AudioThreadTest, PassesBlocksUnconvertedWhenNoConverterCanBeMade) {
  sonvex_log::ScopedCapture capture;
  ASSERT_TRUE(output_->open(std::nullopt, 1200));
  detail::AudioPipeline pipeline(context());
  pipeline.handle(marker());
  // No converter takes 0 channels; the chain then assumes 1. The jitter buffer counts such
  // packets as 7 ms each, so 16 pass its 100 ms hold.
  for (auto p : pcm_tone(44100, 1, kPcmS16, 16)) {
    p.audio_packet->channel_count = 0;
    pipeline.handle(session::AudioPacketInput{std::move(p), 1});
  }
  EXPECT_EQ(pipeline.block_count(), 16u);
  ASSERT_TRUE(pipeline.side().wait_caught_up(5s));
  EXPECT_EQ(capture.matching("[Audio] Failed to create resampler: ").size(), 1u);
  // The 44.1 kHz frames as they came, less the chain's last partial 10 ms.
  EXPECT_NEAR(static_cast<double>(played().size()), 16 * 882, 480);
}

struct SteadyCase {
  const char* name;
  std::vector<AudioPacketMessageOrdered> (*make)();
  friend void PrintTo(const SteadyCase& c, std::ostream* os) { *os << c.name; }
};

const SteadyCase kSteadyCases[] = {
    {"Opus48kMono", [] { return opus_tone(48000, 150); }},
    {"Opus16kResampled", [] { return opus_tone(16000, 150); }},
    {"Pcm16At44k1StereoResampled", [] { return pcm_tone(44100, 2, kPcmS16, 150); }},
};

class SteadyStream : public PipelineRig, public ::testing::WithParamInterface<SteadyCase> {};

// Once a stream runs, a packet's whole way through the audio thread (jitter buffer,
// decoder, converter, chain with its meters, events, hand-off to the output thread)
// allocates nothing.
TEST_P(SteadyStream, AllocatesNothingPerPacket) {
  spectrum_->store(true);
  auto packets = GetParam().make();
  detail::AudioPipeline pipeline(context());
  pipeline.handle(marker());
  std::size_t next = 0;
  // Start-up: the jitter buffer's hold, decoder and converter creation, the first blocks
  // recycled by the output thread.
  for (; next < 50; ++next) pipeline.handle(session::AudioPacketInput{std::move(packets[next]), 1});
  ASSERT_TRUE(output_->open(std::nullopt, 1200));

  std::size_t allocations = 0;
  for (; next < packets.size(); ++next) {
    session::AudioPacketInput input{std::move(packets[next]), 1};
    {
      sonvex_audio::testing::AllocationCounter counter;
      pipeline.handle(std::move(input));
      allocations += counter.count();
    }
    // The output thread plays each block before the next comes, as in real time.
    ASSERT_TRUE(output_->open(std::nullopt, 1200));
    if (next % 6 == 0) (void)delivered();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(pipeline.block_count(), 50u);
}

INSTANTIATE_TEST_SUITE_P(All, SteadyStream, ::testing::ValuesIn(kSteadyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first packets of a stream, and of the next streams in other formats (another Opus
// rate, a rate that needs converting, PCM, stereo), allocate nothing on the audio thread:
// the decoder and the converter were made before the first packet and are set to each
// new format in place.
TEST_F(AudioThreadTest, AllocatesNothingAtAStreamsFirstPacketOrAFormatChange) {
  spectrum_->store(true);
  ASSERT_TRUE(output_->open(std::nullopt, 1200));
  detail::AudioPipeline pipeline(context());
  struct Stream {
    const char* name;
    std::vector<AudioPacketMessageOrdered> packets;
  };
  std::vector<Stream> streams;
  streams.push_back({"Opus 48 kHz", opus_tone(48000, 30)});
  streams.push_back({"Opus 16 kHz", opus_tone(16000, 30)});
  streams.push_back({"PCM 44.1 kHz stereo", pcm_tone(44100, 2, kPcmS16, 30)});
  streams.push_back({"PCM 22.05 kHz mono", pcm_tone(22050, 1, kPcmF32, 30)});
  streams.push_back({"Opus 24 kHz", opus_tone(24000, 30)});
  std::uint64_t generation = 0;
  std::size_t blocks = 0;
  for (auto& stream : streams) {
    pipeline.handle(marker(++generation));
    std::size_t allocations = 0;
    for (auto& packet : stream.packets) {
      session::AudioPacketInput input{std::move(packet), generation};
      {
        sonvex_audio::testing::AllocationCounter counter;
        pipeline.handle(std::move(input));
        allocations += counter.count();
      }
      ASSERT_TRUE(output_->open(std::nullopt, 1200));  // the output thread keeps up
      (void)delivered();
    }
    EXPECT_EQ(allocations, 0u) << stream.name;
    EXPECT_GT(pipeline.block_count(), blocks) << stream.name;
    blocks = pipeline.block_count();
  }
}

struct LaneCase {
  const char* name;
  DeviceConfig mic;
  bool monitoring;
  bool lane_open;  // the audio thread queues the voice itself; else it hands it over
  friend void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }
};

const LaneCase kLaneCases[] = {
    {"IntoTheRing", DeviceConfig{48000, 1, SampleFormat::F32}, false, true},
    {"HandedOverWhileMonitoring", DeviceConfig{48000, 1, SampleFormat::F32}, true, false},
    {"HandedOverToAConverter", DeviceConfig{44100, 2, SampleFormat::F32}, false, false},
};

class AudioThreadStreaming : public PipelineRig, public ::testing::WithParamInterface<LaneCase> {};

// While a phone streams, the speaker capture is started and stopped (echo cancellation
// switched on and off, a new stream), the settings change and a decode problem is
// reported: the audio thread's part of all that takes no lock of any kind (the settings,
// the reservation, the voice lane, the output's channel), starts or joins no thread,
// never sleeps and logs nothing, whether the voice goes straight into the device ring or
// is handed to the output thread. What may block runs on the side worker.
TEST_P(AudioThreadStreaming, MakesNoBlockingCall) {
  const auto& lane_case = GetParam();
  fake_->set_devices({{"mic", "Sonvex Virtual Microphone", lane_case.mic},
                      {"speakers", "Speakers", DeviceConfig{48000, 2, SampleFormat::F32}}});
  monitoring_->store(lane_case.monitoring);
  sonvex_log::ScopedCapture log;
  const auto audio_thread = std::this_thread::get_id();
  std::atomic<int> logged_here{0};
  auto here = std::make_shared<sonvex_log::CallbackSink>([&](const sonvex_log::Record&) {
    if (std::this_thread::get_id() == audio_thread) logged_here.fetch_add(1);
  });
  const auto set_aec = [&](bool on) {
    std::unique_lock lock(settings_->mutex);
    settings_->value.aec_enabled = on;
    settings_->value.ns_enabled = !on;
  };
  set_aec(true);
  reservation_->hand_over(session::PeerAddress::v4({127, 0, 0, 1}), kSession);
  ASSERT_TRUE(output_->open(std::nullopt, 1200));
  detail::AudioPipeline pipeline(context());
  sonvex_log::add_sink(here);

  std::vector<std::string> blocked;
  const auto step = [&](session::AudioPipelineInput input, const char* what) {
    const int logged = logged_here.load();
    testing::BlockingCallCounter counter;
    pipeline.handle(std::move(input));
    if (counter.mutexes() + counter.rwlocks() + counter.threads() + counter.sleeps() > 0 ||
        logged_here.load() != logged) {
      blocked.push_back(std::string(what) + ": " + counter.describe() + ", " +
                        std::to_string(logged_here.load() - logged) + " log lines");
    }
  };
  std::uint64_t generation = 1;
  step(marker(generation), "the first marker");
  // The monitoring change has reached the output thread before the voice comes.
  ASSERT_TRUE(pipeline.side().wait_caught_up(5s));
  ASSERT_TRUE(output_->open(std::nullopt, 1200));
  auto packets = opus_tone(48000, 120);
  bool capture_ran = false;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i == 40) set_aec(false);
    if (i == 60) {
      set_aec(true);
      step(marker(++generation), "a new stream's marker");
    }
    if (i == 80) {
      auto bad = packets[i];
      bad.audio_packet->buffer.assign(3, 0xff);  // no Opus packet: a decode problem
      step(session::AudioPacketInput{std::move(bad), generation}, "a packet that fails to decode");
    }
    step(session::AudioPacketInput{packets[i], generation}, "a packet");
    // Let the side worker catch up now and then, so the capture really runs and the
    // thread reads its reference.
    if (i % 10 == 5) {
      ASSERT_TRUE(pipeline.side().wait_caught_up(5s));
      capture_ran = capture_ran || pipeline.capture().is_running();
    }
    ASSERT_TRUE(output_->open(std::nullopt, 1200));
  }
  ASSERT_TRUE(pipeline.side().wait_caught_up(5s));
  EXPECT_TRUE(capture_ran);
  EXPECT_EQ(log.matching("[Audio] Starting speaker loopback capture for AEC").size(), 2u);
  EXPECT_EQ(log.matching("(further errors this session are not logged)").size(), 1u);
  EXPECT_EQ(live_->drops->totals()[session::DropReason::Undecodable], 1u);
  const auto direct = output_->voice_lane()->direct_blocks();
  ASSERT_GT(pipeline.block_count(), 50u);
  if (lane_case.lane_open) {
    EXPECT_EQ(direct, pipeline.block_count());
  } else {
    EXPECT_EQ(direct, 0u);
  }
  EXPECT_TRUE(blocked.empty()) << blocked.size()
                               << " steps blocked; the first: " << blocked.front();
  pipeline.finish();
}

INSTANTIATE_TEST_SUITE_P(All, AudioThreadStreaming, ::testing::ValuesIn(kLaneCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioLevel, IsOutputRmsTimes500LimitedTo100) {
  struct Case {
    float rms;
    std::uint32_t want;
  };
  for (auto [rms, want] : {Case{0.3f, 100}, Case{0.05f, 25}, Case{0.0019f, 0}, Case{0.0f, 0},
                           Case{-1.0f, 0}, Case{std::numeric_limits<float>::quiet_NaN(), 100},
                           Case{std::numeric_limits<float>::infinity(), 100}}) {
    EXPECT_EQ(detail::level_from_rms(rms), want) << rms;
  }
}

struct EventCase {
  const char* name;
  bool muted;
  bool spectrum;
  bool level = true;  // a front end shows the level
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventCadence : public PipelineRig, public ::testing::WithParamInterface<EventCase> {};

// Every 6th block reports the level while a front end shows it (and the bars while
// spectra are wanted), and rings the bell that wakes the delivery; wanted by nobody,
// neither goes out and the bell stays quiet. Muted, the blocks still go out but every
// reported value is 0.
TEST_P(EventCadence, ReportsEverySixthBlock) {
  const auto [name, muted, spectrum, level] = GetParam();
  live_->set_muted(muted);
  spectrum_->store(spectrum);
  level_->store(level);
  const bool reports = level || spectrum;
  const auto rung = [&] {
    pollfd bell{events_->bell_fd(), POLLIN, 0};
    return ::poll(&bell, 1, 0) == 1;
  };
  ASSERT_GE(events_->bell_fd(), 0);
  detail::AudioPipeline pipeline(context());
  pipeline.handle(marker());
  events_->answer();  // the echo canceller's status may have rung
  auto packets = opus_tone(48000, 17, 0.05f);
  for (int i = 0; i < 5; ++i) pipeline.handle(session::AudioPacketInput{packets[i], 1});
  EXPECT_FALSE(rung());
  for (int i = 5; i < 11; ++i) pipeline.handle(session::AudioPacketInput{packets[i], 1});
  EXPECT_EQ(rung(), reports);
  events_->answer();
  EXPECT_FALSE(rung());
  EXPECT_EQ(delivered().count<session::calls::AudioLevel>(), level ? 1u : 0u);
  for (int i = 11; i < 17; ++i) pipeline.handle(session::AudioPacketInput{packets[i], 1});
  ASSERT_EQ(pipeline.block_count(), 17u);
  EXPECT_EQ(rung(), reports);

  auto levels = delivered().calls_of<session::calls::AudioLevel>();
  ASSERT_EQ(levels.size(), level ? 2u : 0u);
  auto spectra = sink_->calls_of<session::calls::AudioSpectrum>();
  ASSERT_EQ(spectra.size(), spectrum ? 2u : 0u);
  if (muted) {
    EXPECT_EQ(levels[1].level, 0u);
    EXPECT_EQ(live_->input_level.load(), 0.0f);
    EXPECT_EQ(live_->output_level.load(), 0.0f);
    for (const auto& s : spectra) {
      EXPECT_EQ(s.raw, std::vector<float>(64, 0.0f));
      EXPECT_EQ(s.processed, std::vector<float>(64, 0.0f));
    }
  } else {
    // A 0.05 tone: RMS 0.035, level about 17; the live level is kept for the metrics
    // whoever looks.
    if (level) {
      EXPECT_GE(levels[1].level, 14u);
      EXPECT_LE(levels[1].level, 20u);
    }
    EXPECT_NEAR(live_->output_level.load(), 0.0354, 0.006);
    for (const auto& s : spectra) {
      EXPECT_EQ(s.raw.size(), 64u);
      EXPECT_NE(s.processed, std::vector<float>(64, 0.0f));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, EventCadence,
                         ::testing::Values(EventCase{"Level", false, false},
                                           EventCase{"LevelAndSpectrum", false, true},
                                           EventCase{"MutedWithSpectrum", true, true},
                                           EventCase{"SpectrumOnly", false, true, false},
                                           EventCase{"NobodyLooks", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the amplifier at +6 dB, a phone's voice comes out twice as loud; a browser's
// skips the chain and is only measured.
TEST_F(AudioThreadTest, BrowserAudioSkipsTheChain) {
  {
    std::unique_lock lock(settings_->mutex);
    settings_->value.gain_db = 20.0f * std::log10(2.0f);
  }
  for (bool browser : {false, true}) {
    SCOPED_TRACE(browser);
    auto c = context();
    c.browser_mode = browser;
    detail::AudioPipeline pipeline(std::move(c));
    pipeline.handle(marker());
    for (auto& p : pcm_tone(48000, 1, kPcmS16, 8, 0.1f))
      pipeline.handle(session::AudioPacketInput{p, 1});
    EXPECT_NEAR(live_->input_level.load(), 0.0707, 0.002);
    EXPECT_NEAR(live_->output_level.load(), browser ? 0.0707 : 0.1414, 0.004);
  }
}

TEST_F(AudioThreadTest, TellsTheOutputThreadWhenMonitoringChanges) {
  detail::AudioPipeline pipeline(context());
  pipeline.handle(marker());
  monitoring_->store(true);
  pipeline.handle(marker());
  ASSERT_TRUE(pipeline.side().wait_caught_up(5s));        // the side worker has told it
  ASSERT_TRUE(output_->open(std::nullopt, 1200));         // answered after SetMonitoring
  EXPECT_NE(fake_->last_stream_on("speakers"), nullptr);  // the monitor stream

  monitoring_->store(false);
  pipeline.handle(marker());
  ASSERT_TRUE(pipeline.side().wait_caught_up(5s));
  ASSERT_TRUE(output_->open(std::nullopt, 1200));
  EXPECT_TRUE(fake_->last_stream_on("speakers")->is_closed());
}

// While a phone holds the pipeline with echo cancellation on, the first packet starts
// the speaker capture; a marker stops it and reports the status again.
TEST_F(AudioThreadTest, RunsTheSpeakerCaptureOnlyWhileAPhoneStreams) {
  sonvex_log::ScopedCapture capture;
  {
    std::unique_lock lock(settings_->mutex);
    settings_->value.aec_enabled = true;
  }
  detail::AudioPipeline pipeline(context());
  EXPECT_EQ(delivered().calls_of<session::calls::AecStatusChanged>().back().status,
            (session::AecStatus{true, true, {}}));

  pipeline.handle(marker());
  (void)delivered();
  auto packets = opus_tone(48000, 2);
  EXPECT_EQ(pipeline.handle(session::AudioPacketInput{packets[0], 1}), detail::kIdleWait);
  EXPECT_FALSE(pipeline.capture().is_running());  // the reservation is Free: no phone

  reservation_->hand_over(session::PeerAddress::v4({127, 0, 0, 1}), kSession);
  EXPECT_EQ(pipeline.handle(session::AudioPacketInput{packets[1], 1}), detail::kHeldWait);
  ASSERT_TRUE(pipeline.side().wait_caught_up(5s));  // the side worker starts it
  EXPECT_TRUE(pipeline.capture().is_running());
  EXPECT_EQ(capture.matching("[Audio] Starting speaker loopback capture for AEC").size(), 1u);

  pipeline.handle(marker(2));
  ASSERT_TRUE(pipeline.side().wait_caught_up(5s));
  EXPECT_FALSE(pipeline.capture().is_running());
  EXPECT_EQ(delivered().count<session::calls::AecStatusChanged>(),
            3u);                                        // creation and both markers
  EXPECT_EQ(pipeline.on_timeout(), detail::kHeldWait);  // no packet yet in this stream
  EXPECT_FALSE(pipeline.capture().is_running());

  reservation_->release();
  EXPECT_EQ(pipeline.on_timeout(), detail::kIdleWait);
  pipeline.finish();
}

// A capture that cannot reach the sound server turns echo cancellation off for the
// stream, reported with the reason at the next upkeep.
TEST_F(AudioThreadTest, ReportsACaptureThatFailed) {
  {
    std::unique_lock lock(settings_->mutex);
    settings_->value.aec_enabled = true;
  }
  sonvex_audio::engine::FakeCaptureScript script;
  script.open_error = sonvex_audio::engine::DeviceError{
      sonvex_audio::engine::DeviceErrorCode::ServerUnavailable, "no server"};
  fake_->set_capture(std::move(script));
  reservation_->hand_over(session::PeerAddress::v4({127, 0, 0, 1}), kSession);

  auto [tx, rx] =
      runtime::Channel<session::AudioPipelineInput>::make(session::kAudioChannelCapacity);
  auto audio = spawn_audio_thread(context(std::move(rx)));
  ASSERT_TRUE(audio);
  ASSERT_TRUE(tx.try_send(marker()).ok());
  ASSERT_TRUE(tx.try_send(session::AudioPacketInput{opus_tone(48000, 1)[0], 1}).ok());

  std::optional<session::calls::AecStatusChanged> failed;
  ASSERT_TRUE(runtime::testing::poll_until([&] {
    for (const auto& c : delivered().calls_of<session::calls::AecStatusChanged>()) {
      if (!c.status.available) failed = c;
    }
    return failed.has_value();
  }));
  EXPECT_EQ(
      failed->status,
      (session::AecStatus{false, false, sonvex_audio::dsp::AecStatusReason::PipewireUnavailable}));
  tx = {};
  EXPECT_TRUE(audio->thread.join_for(5s));
}

TEST_F(AudioThreadTest, AnswersReadyEvenWithoutAnOutputDeviceAndRaisesItself) {
  sonvex_log::ScopedCapture capture;
  fake_->set_devices({});
  fake_->set_default(std::nullopt);
  auto [tx, rx] =
      runtime::Channel<session::AudioPipelineInput>::make(session::kAudioChannelCapacity);
  auto audio = spawn_audio_thread(context(std::move(rx)));
  ASSERT_TRUE(audio);
  auto ready = audio->ready.wait_for(5s);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  EXPECT_EQ(capture.matching("[Audio] Output device unavailable; audio will be silent").size(), 1u);
  tx = {};
  EXPECT_TRUE(audio->thread.join_for(5s));
  // The thread asked for its scheduling once its pipeline stood, silent or not.
  EXPECT_EQ(capture.matching("[Thread] sonvex-audio: ").size(), 1u);
}

}  // namespace
}  // namespace sonvex_core::voice
