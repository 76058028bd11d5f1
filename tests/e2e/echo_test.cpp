// Echo cancellation from the speakers to the virtual microphone: far-end speech
// plays into the "speakers" sink (the default, so the server's loopback capture
// records its monitor), phone-sim hears that monitor through a room response and
// mixes in its own near-end speech, and the server's output sink is recorded.
// The same run with aecEnabled off is the yardstick: the echo must drop by 10 dB
// after 2 s, and the near end in double talk keep within 6 dB.
#include <kissfft/kiss_fftr.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <thread>

#include "sonvex-core/settings/live_settings.hpp"
#include "tests/e2e/child_process.hpp"
#include "tests/e2e/live_server.hpp"

namespace sonvex_e2e {
namespace {

using sonvex_core::runtime::testing::poll_until;

constexpr std::size_t kRate = 48'000;
constexpr std::size_t kNearStart = 4 * kRate;  // near-end speech starts 4 s into the phone's wav
constexpr std::size_t kLength = 8 * kRate;

void write_wav(const std::filesystem::path& path, const std::vector<float>& x) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = std::uint32_t(x.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float v : x)
    u16(std::uint16_t(std::int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767))));
}

// Far-end speech for 8 s (the 4 s clip twice), and the phone's near end: 4 s of
// silence, then 4 s of speech.
struct Material {
  std::vector<float> far, near;
};

Material material() {
  std::ifstream in(SONVEX_SOURCE_DIR "/sonvex-audio/dsp/testdata/echo_gate_speech.s16",
                   std::ios::binary);
  std::vector<std::int16_t> pcm(4 * kRate * 2);
  in.read(reinterpret_cast<char*>(pcm.data()), std::streamsize(pcm.size() * 2));
  EXPECT_TRUE(in) << "missing test material";
  Material m{std::vector<float>(kLength), std::vector<float>(kLength, 0.0f)};
  for (std::size_t i = 0; i < 4 * kRate; ++i) {
    m.far[i] = m.far[i + 4 * kRate] = float(pcm[2 * i]) / 32768.0f;
    m.near[kNearStart + i] = float(pcm[2 * i + 1]) / 32768.0f;
  }
  return m;
}

// Where ref starts in rec (the lag of the largest cross-correlation, 0 to
// max_lag) and ref's least-squares scale there over rec[from, to).
struct Match {
  std::size_t lag = 0;
  double gain = 0.0;
};

Match match(const std::vector<float>& rec, const std::vector<float>& ref, std::size_t max_lag,
            std::size_t from, std::size_t to) {
  std::size_t n = 2;
  while (n < rec.size() + ref.size()) n *= 2;
  kiss_fftr_cfg fwd = kiss_fftr_alloc(int(n), 0, nullptr, nullptr);
  kiss_fftr_cfg inv = kiss_fftr_alloc(int(n), 1, nullptr, nullptr);
  std::vector<float> a(n, 0.0f), b(n, 0.0f), c(n);
  std::copy(rec.begin(), rec.end(), a.begin());
  std::copy(ref.begin(), ref.end(), b.begin());
  std::vector<kiss_fft_cpx> fa(n / 2 + 1), fb(n / 2 + 1);
  kiss_fftr(fwd, a.data(), fa.data());
  kiss_fftr(fwd, b.data(), fb.data());
  for (std::size_t k = 0; k < fa.size(); ++k) {
    // rec times the conjugate of ref: c[lag] = sum rec[i + lag] ref[i].
    fa[k] = {fa[k].r * fb[k].r + fa[k].i * fb[k].i, fa[k].i * fb[k].r - fa[k].r * fb[k].i};
  }
  kiss_fftri(inv, fa.data(), c.data());
  kiss_fftr_free(fwd);
  kiss_fftr_free(inv);
  Match m;
  for (std::size_t lag = 0; lag <= max_lag && lag < n; ++lag) {
    if (std::abs(c[lag]) > std::abs(c[m.lag])) m.lag = lag;
  }
  // The jitter buffer and the drift step move the lag by a few samples over a
  // call: each 250 ms piece is scaled at its own best lag near the whole one.
  double dot = 0.0, energy = 1e-20;
  constexpr std::size_t kPiece = kRate / 4, kSlack = 480;
  to = std::min(to, rec.size());
  for (std::size_t at = from; at + kPiece <= to; at += kPiece) {
    double best_dot = 0.0, best_energy = 1e-20;
    for (std::size_t lag = m.lag > kSlack ? m.lag - kSlack : 0; lag <= m.lag + kSlack; ++lag) {
      double d = 0.0, e = 1e-20;
      for (std::size_t i = at; i < at + kPiece; ++i) {
        if (i < lag || i - lag >= ref.size()) continue;
        const double r = ref[i - lag];
        d += rec[i] * r;
        e += r * r;
      }
      if (std::abs(d) / std::sqrt(e) > std::abs(best_dot) / std::sqrt(best_energy)) {
        best_dot = d;
        best_energy = e;
      }
    }
    dot += std::abs(best_dot);
    energy += best_energy;
  }
  m.gain = dot / energy;
  return m;
}

double energy_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 1e-20;
  to = std::min(to, x.size());
  for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return 10.0 * std::log10(sum / double(std::max<std::size_t>(1, to - from)));
}

struct Call {
  std::vector<float> recording;
  std::size_t phone_at = 0;    // recorded frames when the phone connected
  std::size_t speaker_at = 0;  // and when the speakers began to play
};

Call run_call(bool aec, const std::filesystem::path& far_wav,
              const std::filesystem::path& near_wav) {
  Call run;
  ToneServer server;
  EXPECT_TRUE(server.started());
  if (!server.started()) return run;
  const auto controls = server.state().runtime_controls();
  auto settings = sonvex_core::settings::current_dsp_settings(controls);
  settings.aec_enabled = aec;
  settings.processing_chain = {"AEC"};
  EXPECT_TRUE(sonvex_core::settings::update_dsp_settings(controls, settings));

  MonitorRecorder recorder(server.sink());
  EXPECT_TRUE(recorder.wait_until_running(5s));
  ChildRun phone, player;
  std::thread phone_thread([&] {
    phone =
        run_phone_sim({"--port", std::to_string(server.port()), "--codec", "pcm16", "--frame-ms",
                       "10", "--wav", near_wav.string(), "--echo-source", "speakers.monitor",
                       "--echo-rt60", "0.3", "--echo-gain", "0.5", "--linger", "0.5"},
                      60s);
  });
  const bool connected = poll_until(
      [&] { return server.events().count<sonvex_core::session::calls::DeviceConnected>() >= 1; },
      20s);
  run.phone_at = recorder.size();
  std::thread player_thread([&] {
    if (connected) {
      player =
          run_child({"paplay", "--latency-msec=20", "--device=speakers", far_wav.string()}, 60s);
    }
  });
  run.speaker_at = recorder.size();
  phone_thread.join();
  player_thread.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(phone.exit_code, 0) << phone.output;
  EXPECT_EQ(player.exit_code, 0) << player.output;
  // The phone's last samples are through the server's buffers well within a second.
  EXPECT_TRUE(
      poll_until([&] { return recorder.size() >= run.phone_at + kLength + kRate / 2; }, 10s));
  run.recording = recorder.take();
  return run;
}

TEST(EchoEndToEndLive, TheEchoCancellerRemovesTheSpeakersAndKeepsTheVoice) {
  if (!std::getenv("SONVEX_TEST_PULSE")) {
    GTEST_SKIP() << "no private PulseAudio daemon (run through ./dev test)";
  }
  const Material m = material();
  sonvex_core::testing::ScopedConfigDir scratch;
  const auto far_wav = scratch.root() / "far.wav", near_wav = scratch.root() / "near.wav";
  write_wav(far_wav, m.far);
  write_wav(near_wav, m.near);

  const Call off = run_call(false, far_wav, near_wav);
  const Call on = run_call(true, far_wav, near_wav);
  ASSERT_FALSE(off.recording.empty());
  ASSERT_FALSE(on.recording.empty());

  // Far end alone: from 2 s after the speakers started until the near end can
  // arrive (4 s into the phone's stream, plus its way through the server).
  auto echo_db = [&](const Call& r) {
    return energy_db(r.recording, r.speaker_at + 2 * kRate + kRate / 4, r.phone_at + kNearStart);
  };
  const double enhancement = echo_db(off) - echo_db(on);
  // Double talk: the near end's scale in each recording.
  auto near_of = [&](const Call& r) {
    return match(r.recording, m.near, r.phone_at + kRate, r.phone_at + kNearStart + kRate / 2,
                 r.phone_at + kLength);
  };
  const Match near_off = near_of(off), near_on = near_of(on);
  const double near_db = 20.0 * std::log10(std::abs(near_on.gain) / std::abs(near_off.gain));
  // The lags through the loop, from the run without cancellation: from starting
  // the player (its own start-up included) to the echo in the microphone, and
  // from the phone's stream to the microphone.
  const Match far_off = match(off.recording, m.far, off.speaker_at + kRate,
                              off.speaker_at + 2 * kRate, off.speaker_at + 3 * kRate);
  const double speaker_ms = double(far_off.lag - off.speaker_at) * 1000.0 / kRate;
  const double phone_ms = double(near_off.lag - off.phone_at) * 1000.0 / kRate;
  std::printf(
      "echo enhancement %.1f dB, near end in double talk %.2f dB; player start to the "
      "echo in the microphone %.0f ms, phone to the microphone %.0f ms\n",
      enhancement, near_db, speaker_ms, phone_ms);
  RecordProperty("enhancement_db", std::to_string(enhancement));
  RecordProperty("near_db", std::to_string(near_db));
  EXPECT_GE(enhancement, 10.0);
  EXPECT_GE(near_db, -6.0);
}

}  // namespace
}  // namespace sonvex_e2e
